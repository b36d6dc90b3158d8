// The stream decoder in pieces: the same stream format and the same results
// as dec_qvzlz on the whole buffers, for every way of cutting the input and
// the output, in memory that does not grow with the stream.
//
// The caller hands over the input piece by piece and the output buffers one
// after another; ds_run decodes as far as both allow. A group of commands
// reads at most DS_GROUP_IN bytes and writes at most DS_GROUP_OUT, so the
// decoder stops between groups when less than that is left, and the caller
// refills or replaces the buffer:
//
//   dec_stream s;
//   ds_init(&s, dstlen, out, cap);
//   for (;;) {
//       int32_t r = ds_run(&s);
//       if (r == DS_NEED_INPUT)
//           ds_input(&s, piece, len, last);      // DS_IN_HEAD bytes free before it
//       else if (r == DS_NEED_OUTPUT) {
//           write out[s.out_start .. s.out_pos);
//           ds_output(&s, other, cap);           // carries the window over
//       } else
//           break;                               // 0, -504 or -505
//   }
//   on 0: write out[s.out_start .. s.out_pos) too
//
// The input must be told its end: last is true for the final piece, when
// the file ended or the header's packed_size was reached (a piece may be
// empty). Until then, a group that nears the end of the bytes at hand waits
// for more, since whether it fails depends on the bytes after it.
#ifndef UNQVZ_DEC_STREAM_H
#define UNQVZ_DEC_STREAM_H

#include <cstddef>
#include <cstdint>

#include "codec/qvzlz_format.h"
#include "qvz/qvz.h"

// Results of ds_run besides 0, -504 and -505: the library's own two
// requests, which its public decoder in pieces gives as they are.
enum : int32_t {
    DS_NEED_INPUT = QVZ_NEED_INPUT,     // give the next piece with ds_input
    DS_NEED_OUTPUT = QVZ_NEED_OUTPUT,   // take the output and give a new buffer with ds_output
};

constexpr size_t DS_WINDOW = QVZLZ_WINDOW;
// A group reads at most a flag byte, four commands of a count byte and
// QVZLZ_MAX_RUN bytes (a literal run or a skip, the longest operands), and
// the byte that every literal needs after it; and writes at most four runs
// of QVZLZ_MAX_RUN bytes (a back-reference gives at most QVZLZ_MAX_MATCH).
constexpr size_t DS_GROUP_IN = 1 + 4 * (1 + QVZLZ_MAX_RUN) + 1;
constexpr size_t DS_GROUP_OUT = 4 * QVZLZ_MAX_RUN;
static_assert(QVZLZ_MAX_MATCH <= QVZLZ_MAX_RUN, "a run is the longest command");
// Writable bytes before every input piece: the unread rest of the previous
// piece (fewer than DS_GROUP_IN bytes) moves there, so that a group never
// straddles two pieces.
constexpr size_t DS_IN_HEAD = 2048;
// The smallest output buffer: the window, one group and the fast loop's
// slack.
constexpr size_t DS_OUT_MIN = 8192;

struct dec_stream {
    uint32_t dstlen;          // the whole output's length
    uint64_t produced;        // output bytes decoded so far, in all buffers
    // input: the current piece, read from in[in_pos]
    const uint8_t* in;
    size_t in_pos, in_len;
    bool in_last;
    uint8_t carry[DS_GROUP_IN];   // the unread rest of the last piece
    size_t carry_len;
    // output: out[0 .. out_start) is the carried window, out[out_start ..
    // out_pos) the bytes decoded into this buffer
    uint8_t* out;
    size_t out_start, out_pos, out_cap;
    int32_t end;   // 0, -504 or -505 once ds_run has given it, then given again
};

// Starts decoding a stream of dstlen output bytes into out (cap >=
// DS_OUT_MIN bytes), with no input yet.
void ds_init(dec_stream* s, uint32_t dstlen, uint8_t* out, size_t cap);

// Starts decoding a stream in the middle, at a group: as if its first
// produced output bytes (below dstlen) had been decoded already, the last
// DS_WINDOW of them (or all, when fewer) the bytes just before end. So a
// piece of a stream can be checked on its own, against the data it must
// give back.
void ds_init_at(dec_stream* s, uint32_t dstlen, uint64_t produced, const uint8_t* end,
                uint8_t* out, size_t cap);

// The next input piece, piece[0 .. len), preceded by DS_IN_HEAD writable
// bytes; last when no input follows it. Call it only after DS_NEED_INPUT
// (or before the first ds_run). The unread rest of the previous piece was
// kept by ds_run when it asked for input and goes in front of this one, so
// the previous piece's buffer is free, and may be this one, once ds_run has
// returned DS_NEED_INPUT.
void ds_input(dec_stream* s, uint8_t* piece, size_t len, bool last);

// A new output buffer (cap >= DS_OUT_MIN): the last DS_WINDOW bytes decoded
// (fewer at the start) are moved to its front, so the old buffer is free
// once this returns; out may be the old buffer itself.
void ds_output(dec_stream* s, uint8_t* out, size_t cap);

// Decodes as far as the input and the output buffer allow: 0 when the
// stream filled dstlen bytes and carried its end mark, -504 or -505 as
// dec_qvzlz gives them, or DS_NEED_INPUT, DS_NEED_OUTPUT. After -504 or
// -505, the bytes handed out and out[out_start .. out_pos) are exactly what
// dec_qvzlz leaves in dst: the output of the commands before the failing one.
int32_t ds_run(dec_stream* s);

#endif
