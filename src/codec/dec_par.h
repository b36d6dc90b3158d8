// One stream held whole in memory, decoded on several threads with exactly
// dec_qvzlz's result: the same status, and the same bytes in dst (on
// failure the output of the commands completed before the failing one,
// every byte after it as the caller left it).
//
// The core starts no thread and never blocks: the caller runs dpar_work (or
// dpar_step in a loop) on as many threads as it likes, its own included, and
// reads the result once all have returned:
//
//   dpar* p;
//   if (dpar_init(&p, src, dst, srclen, dstlen, nullptr) != 0)
//       return dec_qvzlz(src, dst, srclen, dstlen);   // no memory: serially
//   start N - 1 threads running dpar_work(p); dpar_work(p); join them
//   int32_t r = dpar_result(p);
//   dpar_free(p);
//
// Two kinds of task, claimed with atomic counters:
//   - a piece of the input (opts.piece bytes) is parsed from a guess: its
//     first byte taken for a flag byte, the groups walked for their
//     positions alone, output positions counted from 0, a checkpoint (input
//     and relative output position of a group) every opts.ckpt bytes of
//     output. In input order, whoever completes a piece whose predecessor is
//     anchored anchors it: the true parse, continued from the piece before,
//     walks beside the guess's first groups until both stand on the same
//     group (within opts.meet bytes of the piece's start); from there both
//     walk the same groups, and the guess's positions are the true ones
//     shifted by a constant. That parse applies every test of the stream's
//     contract with the true positions, and where the guess cannot decide
//     one (a distance in the stream's first 2048 output bytes, the ends of
//     the input and the output), or does not meet, it walks the groups
//     itself. So it finds exactly where and how the stream ends, and cuts it
//     into chunks of at least opts.chunk output bytes at group starts.
//   - a chunk is decoded once its range is known. Its first bytes depend on
//     the 2048 before it, which another chunk is writing: its head is
//     decoded with each byte either known or a copy of one window byte,
//     until 2048 bytes pass with none of the latter; the rest goes through
//     the build's kernel in place (decode_span in dec_kernel.h), its fast
//     loop bounded by the chunk's end. A chunk whose window is final is
//     finished once decoded: whoever brings the second of the two events
//     patches the copies of window bytes in. A converged chunk's last 2048
//     bytes are known when it is decoded, so its successor's window is
//     final then; a head that lasts to the chunk's end keeps the tags of
//     its last bytes, and its successor's window is final once those are
//     patched, so chunks wait on each other in order only through heads
//     that do not converge. A chunk that would need more than
//     opts.patch_cap patch runs keeps none: once its window is final, it is
//     decoded again up to the bytes that its head knew or its tags give,
//     as the serial loop would. A chunk whose window is final when it is
//     claimed is decoded so from its start.
// Chunks write only the bytes that the serial decoder writes, each its own,
// so no byte outside dst[0 .. dstlen) and none past the failure is touched.
//
// Every function sees the input a piece at a time (a group is read from
// the piece it starts in, which holds the PG_IN bytes after its end too),
// and a chunk's output as buf[o - base] for output byte o, with its window
// in front of it.
//
// The same core decodes a stream that is never whole in memory
// (dpar_init_stream), in memory that does not grow with it: the input read
// through a callback into a ring of piece buffers, as the parse claims
// them; each chunk in a buffer of its own from a ring of slots, claimed
// only when one is free, its predecessor's last 2048 bytes copied to its
// front once final; the chunks handed to a write callback in order once
// complete, which frees their slots and, once no chunk needs them, the
// pieces. A chunk is cut after opts.chunk output bytes or opts.chunk input
// bytes, so that both rings hold a bounded number of bytes for each slot.
// Reading and writing are tasks too, each taken by one thread at a time.
#ifndef UNQVZ_DEC_PAR_H
#define UNQVZ_DEC_PAR_H

#include <cstddef>
#include <cstdint>

#include "codec/dec_variants.h"

// Defaults, measured on a 1 GiB output (see bench_dec).
constexpr size_t DPAR_CHUNK = size_t(4) << 20;
constexpr size_t DPAR_PIECE = size_t(1) << 20;
constexpr size_t DPAR_MEET = size_t(64) << 10;
constexpr size_t DPAR_CKPT = size_t(256) << 10;
constexpr size_t DPAR_PATCH_CAP = 8192;

// Sizes in bytes, 0 for the default; tests make them a few bytes so that
// every path runs on small streams.
struct dpar_opts {
    size_t chunk;       // output bytes of a chunk, at least
    size_t piece;       // input bytes of a parse piece
    size_t meet;        // how far past its start a piece's guess must be met
    size_t ckpt;        // output bytes between a piece's checkpoints
    size_t patch_cap;   // patch runs of a chunk, at most
    dec_span_fn span;   // the build's kernel; null for dec_qvzlz's
    size_t slots;       // dpar_init_stream: chunks in flight, at least 3
};

// Stream defaults: chunks small enough that a ring of them for every
// thread stays within a few tens of MiB.
constexpr size_t DPAR_STREAM_CHUNK = size_t(1) << 20;
constexpr size_t DPAR_STREAM_PIECE = size_t(256) << 10;
constexpr size_t DPAR_STREAM_CKPT = size_t(64) << 10;
// The slots the tools give a stream, enough to keep 15 threads busy
// behind one writer.
constexpr size_t DPAR_STREAM_SLOTS = 24;
// Bytes before each chunk's data that the write callback may overwrite.
constexpr size_t DPAR_FRONT = 4096 + 2048;

// The input and the output of a stream decoded by dpar_init_stream. Both
// are called by one thread at a time, read in the input's order and write
// in the output's.
struct dpar_io {
    void* ctx;
    // Up to len bytes of the input into buf: the bytes read, fewer only
    // where the input ends.
    size_t (*read)(void* ctx, uint8_t* buf, size_t len);
    // The next n output bytes, p[0 .. n); the DPAR_FRONT bytes before p
    // may be overwritten. On a failure the chunk holding it is not given.
    void (*write)(void* ctx, uint8_t* p, size_t n);
};

struct dpar;

// Sets up the decoding of src[0 .. srclen) into dst[0 .. dstlen); opts may
// be null. Returns 0, or -503 when the memory cannot be allocated (then *pp is null
// and nothing is written).
int32_t dpar_init(dpar** pp, const uint8_t* src, uint8_t* dst, uint32_t srclen, uint32_t dstlen,
                  const dpar_opts* opts);

// Sets up the decoding of a stream of dstlen output bytes from io->read
// to io->write, with opts->slots chunks in flight (0: 16); opts may be
// null. The memory it takes is dpar_stream_bytes(opts) and does not depend
// on dstlen. Returns 0, or -503 (nothing read).
int32_t dpar_init_stream(dpar** pp, uint32_t dstlen, const dpar_opts* opts, const dpar_io* io);
size_t dpar_stream_bytes(const dpar_opts* opts);

// Does one task: 1 when it did one (or lost a claim to another thread), 0
// when none can be claimed now, -1 when the whole output is final (for a
// stream: written).
int dpar_step(dpar* p);

// Tasks until the whole output is final; spins while none is ready.
void dpar_work(dpar* p);

// dec_qvzlz's result, once every thread running dpar_work has returned.
int32_t dpar_result(const dpar* p);

// What the decoding took, for tests and benchmarks: which way each piece
// was anchored and each chunk decoded. Read it as dpar_result.
struct dpar_stats {
    size_t pieces;          // parse pieces anchored before the end
    size_t pieces_met;      // ... where the true parse met the guess
    size_t pieces_ended;    // ... of those, walked on from a checkpoint to an end
    size_t chunks;
    size_t chunks_direct;   // decoded from the start: predecessor final already
    size_t heads_met;       // head converged, the rest in place
    size_t heads_ended;     // the chunk ended inside its head
    size_t redos;           // decoded again, their patches past patch_cap
    uint64_t head_bytes;    // output bytes decoded in heads
    uint64_t patched;       // of those, window bytes patched in
    uint64_t patch_runs;
    size_t reads;           // a stream's pieces read
    size_t ring_full;       // ... times the next one waited for a piece's slot
};
void dpar_get_stats(const dpar* p, dpar_stats* s);

void dpar_free(dpar* p);

#endif
