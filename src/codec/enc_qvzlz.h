#ifndef UNQVZ_ENC_QVZLZ_H
#define UNQVZ_ENC_QVZLZ_H

#include <cstddef>
#include <cstdint>

// Compression levels, as in gzip: 1 is fast (greedy), 9 the smallest stream
// the format can express for the input.
constexpr int ENC_LEVEL_MIN = 1;
constexpr int ENC_LEVEL_DEFAULT = 6;
constexpr int ENC_LEVEL_MAX = 9;

// Called now and then with the number of input bytes done so far (of the
// segment, for enc_qvzlz_segment).
struct enc_progress {
    void (*report)(void* ctx, size_t done);
    void* ctx;
};

// The largest stream enc_qvzlz writes for n input bytes: incompressible
// input grows by about 0.5%.
size_t enc_qvzlz_bound(size_t n);

// Encodes src[0 .. n-1] into dst as a stream that dec_qvzlz decodes, with
// dstlen n, back to exactly src, writing at most cap bytes. Returns 0 with
// the stream size in *len, QVZ_ERR_MEMORY when memory runs out, QVZ_ERR_DATA
// when the stream does not fit cap (dst past cap is never touched), or
// QVZ_ERR_ARG for a null pointer or n over UINT32_MAX. progress may be null.
// Level 9's stream is the smallest there is for the input. Working memory
// beyond src and dst: at most 64 MiB + n / 8.
int32_t enc_qvzlz(const uint8_t* src, size_t n, int level, uint8_t* dst, size_t cap, size_t* len,
                  const enc_progress* progress);

// The input in segments of ENC_SEGMENT bytes (the last one shorter), each
// encoded on its own, so that they can be encoded at once on several
// threads. 2 MiB: a boundary costs a few bytes, a thousandth of a per mille
// of a segment, and a file of 32 MiB already gives sixteen segments.
constexpr size_t ENC_SEGMENT = size_t(2) << 20;

// The largest stream enc_qvzlz_segment writes for the segment at at.
size_t enc_qvzlz_segment_bound(size_t n, size_t at);

// Encodes the segment src[at .. min(at + ENC_SEGMENT, n)) of an input of n
// bytes that is whole in memory; at is a multiple of ENC_SEGMENT below n
// (or 0 when n is 0). The segment's stream starts a new group, its
// back-references may reach into the 2048 bytes before at and none runs
// past the segment's end; it ends with its last group closed (a skip over
// nothing when one is open), and the last segment with the end mark. So the
// segments' streams, joined in order, are one stream that decodes to src,
// the same whatever order or threads they were made in. Level 9 gives the
// smallest stream there is for the segment under those rules. Returns as
// enc_qvzlz does (QVZ_ERR_ARG also for an at that is not a segment's
// start). Thread-safe: calls share nothing but src. Working memory beyond
// src and dst: at most 8 MiB (about 3 at level 9).
int32_t enc_qvzlz_segment(const uint8_t* src, size_t n, size_t at, int level, uint8_t* dst,
                          size_t cap, size_t* len, const enc_progress* progress);

#endif
