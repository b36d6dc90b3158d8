// enc_qvzlz at every level on any bytes.
//
// Each stream is written into a heap block of exactly enc_qvzlz_bound(n)
// bytes, so encoding must succeed there (the bound holds) without a byte
// outside it; each decodes with dec_qvzlz, dstlen n, to exactly the input;
// and level 9, the smallest stream the format can express, is never larger
// than any other level's.
#include <cstdint>
#include <cstring>

#include "cli/status.h"
#include "codec/dec_qvzlz.h"
#include "codec/enc_qvzlz.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t cap = enc_qvzlz_bound(size);
    size_t len[ENC_LEVEL_MAX + 1] = {};
    for (int level = ENC_LEVEL_MIN; level <= ENC_LEVEL_MAX; level++) {
        uint8_t* dst = new uint8_t[cap];
        FUZZ_CHECK(enc_qvzlz(data, size, level, dst, cap, &len[level], nullptr) == ST_OK);
        FUZZ_CHECK(len[level] > 0 && len[level] <= cap);

        // The stream in a block of its own size, decoded into exactly n.
        uint8_t* stream = new uint8_t[len[level]];
        memcpy(stream, dst, len[level]);
        delete[] dst;
        uint8_t* out = new uint8_t[size];
        FUZZ_CHECK(dec_qvzlz(stream, out, uint32_t(len[level]), uint32_t(size)) == ST_OK);
        FUZZ_CHECK(memcmp(out, data, size) == 0);
        delete[] out;
        delete[] stream;
    }
    for (int level = ENC_LEVEL_MIN; level < ENC_LEVEL_MAX; level++)
        FUZZ_CHECK(len[ENC_LEVEL_MAX] <= len[level]);
    return 0;
}
