#ifndef UNQVZ_ENC_QVZLZ_H
#define UNQVZ_ENC_QVZLZ_H

#include <cstddef>
#include <cstdint>

// Compression levels, as in gzip: 1 is fast (greedy), 9 the smallest stream
// the format can express for the input.
constexpr int ENC_LEVEL_MIN = 1;
constexpr int ENC_LEVEL_DEFAULT = 6;
constexpr int ENC_LEVEL_MAX = 9;

// Called now and then with the number of input bytes done so far.
struct enc_progress {
    void (*report)(void* ctx, size_t done);
    void* ctx;
};

// The largest stream enc_qvzlz writes for n input bytes: incompressible
// input grows by about 0.5%.
size_t enc_qvzlz_bound(size_t n);

// Encodes src[0 .. n-1] into dst as a stream that dec_qvzlz decodes, with
// dstlen n, back to exactly src. Writes at most cap bytes. Returns the stream
// size, or 0 when cap is too small or memory runs out (a stream is never
// empty). progress may be null.
size_t enc_qvzlz(const uint8_t* src, size_t n, uint8_t* dst, size_t cap, int level,
                 const enc_progress* progress);

#endif
