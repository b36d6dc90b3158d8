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
// dstlen n, back to exactly src, writing at most cap bytes. Returns 0 with
// the stream size in *len, ERR_NO_MEM when memory runs out, ERR_OVERRUN
// when the stream does not fit cap (dst past cap is never touched), or
// ERR_BAD_ARG for a null pointer or n over UINT32_MAX. progress may be null.
// Level 9's stream is the smallest there is for the input. Working memory
// beyond src and dst: at most 64 MiB + n / 8.
int32_t enc_qvzlz(const uint8_t* src, size_t n, int level, uint8_t* dst, size_t cap, size_t* len,
                  const enc_progress* progress);

#endif
