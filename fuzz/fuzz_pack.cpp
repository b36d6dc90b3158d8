// enc_qvzlz at every level on any bytes.
//
// Each stream is written into a heap block of exactly enc_qvzlz_bound(n)
// bytes, so encoding must succeed there (the bound holds) without a byte
// outside it; each decodes with dec_qvzlz, dstlen n, to exactly the input;
// and level 9, the smallest stream the format can express, is never larger
// than any other level's. With the parse's limits at their smallest (so
// that it drops choices and computes them again all the time) every
// optimal level gives the same bytes. And the input cut in two spans at a
// point its first byte picks, encoded as two segments are, joins into a
// stream that decodes to the input, level 9's spans never larger than
// another level's.
#include <cstdint>
#include <cstring>

#include "common/status.h"
#include "codec/dec_qvzlz.h"
#include "codec/enc_internal.h"
#include "codec/enc_qvzlz.h"
#include "fuzz_check.h"

namespace {

// Encodes src[lo .. hi) of n bytes into a block of exactly its bound and
// returns the stream in a block of its own size (*len bytes).
uint8_t* encode(const uint8_t* data, size_t n, size_t lo, size_t hi, int level,
                const opt_limits& lim, size_t* len)
{
    size_t cap = enc_qvzlz_bound(hi - lo);
    uint8_t* dst = new uint8_t[cap];
    FUZZ_CHECK(enc_span(data, n, lo, hi, level, dst, cap, len, nullptr, &lim) == ST_OK);
    FUZZ_CHECK(*len > 0 && *len <= cap);
    uint8_t* stream = new uint8_t[*len];
    memcpy(stream, dst, *len);
    delete[] dst;
    return stream;
}

void check_decodes(const uint8_t* stream, size_t len, const uint8_t* data, size_t size)
{
    uint8_t* out = new uint8_t[size];
    FUZZ_CHECK(dec_qvzlz(stream, out, uint32_t(len), uint32_t(size)) == ST_OK);
    FUZZ_CHECK(memcmp(out, data, size) == 0);
    delete[] out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t cap = enc_qvzlz_bound(size);
    size_t len[ENC_LEVEL_MAX + 1] = {};
    const opt_limits tiny = {256, 512, 0};
    for (int level = ENC_LEVEL_MIN; level <= ENC_LEVEL_MAX; level++) {
        uint8_t* dst = new uint8_t[cap];
        FUZZ_CHECK(enc_qvzlz(data, size, level, dst, cap, &len[level], nullptr) == ST_OK);
        FUZZ_CHECK(len[level] > 0 && len[level] <= cap);

        // The stream in a block of its own size, decoded into exactly n.
        uint8_t* stream = new uint8_t[len[level]];
        memcpy(stream, dst, len[level]);
        delete[] dst;
        check_decodes(stream, len[level], data, size);

        if (level > 1) {
            size_t n = 0;
            uint8_t* again = encode(data, size, 0, size, level, tiny, &n);
            FUZZ_CHECK(n == len[level] && memcmp(again, stream, n) == 0);
            delete[] again;
        }
        delete[] stream;
    }
    for (int level = ENC_LEVEL_MIN; level < ENC_LEVEL_MAX; level++)
        FUZZ_CHECK(len[ENC_LEVEL_MAX] <= len[level]);

    if (size >= 2) {
        size_t cut = 1 + data[0] * (size - 1) / 256;
        size_t head[ENC_LEVEL_MAX + 1] = {}, tail[ENC_LEVEL_MAX + 1] = {};
        for (int level = ENC_LEVEL_MIN; level <= ENC_LEVEL_MAX; level++) {
            opt_limits lim = enc_limits(size);
            uint8_t* a = encode(data, size, 0, cut, level, lim, &head[level]);
            uint8_t* b = encode(data, size, cut, size, level, lim, &tail[level]);
            uint8_t* joined = new uint8_t[head[level] + tail[level]];
            memcpy(joined, a, head[level]);
            memcpy(joined + head[level], b, tail[level]);
            check_decodes(joined, head[level] + tail[level], data, size);
            delete[] joined;
            delete[] a;
            delete[] b;
        }
        for (int level = ENC_LEVEL_MIN; level < ENC_LEVEL_MAX; level++)
            FUZZ_CHECK(head[ENC_LEVEL_MAX] <= head[level] && tail[ENC_LEVEL_MAX] <= tail[level]);
    }
    return 0;
}
