// Every build of dec_qvzlz on this machine (the plain one, and AVX2 and
// AVX-512 where the CPU has them) against the reference loop of the tests.
//
// Input: 4 bytes that give dstlen, then the stream. Each build must give
// the reference's result and leave the same bytes in the whole of dst,
// which starts with the same bytes for each: the output of the completed
// commands, and past it what was there before. The stream and each dst sit
// in heap blocks of exactly their sizes, so any access outside them faults.
#include <cstdint>
#include <cstring>

#include "common/status.h"
#include "codec/dec_qvzlz.h"
#include "codec/dec_variants.h"
#include "fuzz_check.h"
#include "fuzz_room.h"
#include "ref_dec.h"

typedef int32_t (*dec_fn)(const uint8_t*, uint8_t*, uint32_t, uint32_t);

// What dst holds before decoding: bytes that follow from the input, so that
// a reproducer replays exactly. A pattern of 4093 bytes, a prime past every
// back-reference distance, made once per input and repeated over dst.
const uint32_t period = 4093;

FUZZ_NO_COVERAGE static void make_pattern(uint8_t* pat, const uint8_t* data, size_t size)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t k = 0; k < size; k++)
        h = (h ^ data[k]) * 0x100000001B3ull;
    for (uint32_t k = 0; k < period; k += 8) {
        h ^= h << 13;
        h ^= h >> 7;
        h ^= h << 17;
        memcpy(pat + k, &h, period - k < 8 ? period - k : 8);
    }
}

FUZZ_NO_COVERAGE static void prefill(uint8_t* dst, uint32_t dstlen, const uint8_t* pat)
{
    memcpy(dst, pat, dstlen < period ? dstlen : period);
    for (uint32_t m = period; m < dstlen; m *= 2)
        memcpy(dst + m, dst, dstlen - m < m ? dstlen - m : m);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    uint32_t dstlen = fuzz_room(data);
    uint32_t srclen = uint32_t(size - 4);
    uint8_t* src = new uint8_t[srclen];
    memcpy(src, data + 4, srclen);

    static uint8_t pat[period];
    make_pattern(pat, data, size);
    uint8_t* want = new uint8_t[dstlen];
    prefill(want, dstlen, pat);
    int32_t rw = ref_dec_qvzlz(src, want, srclen, dstlen);
    FUZZ_CHECK(rw == ST_OK || rw == ERR_BAD_REF || rw == ERR_OVERRUN);
    FUZZ_CHECK(ref_dec_qvzlz(nullptr, want, srclen, dstlen) == ERR_BAD_ARG);
    FUZZ_CHECK(ref_dec_qvzlz(src, nullptr, srclen, dstlen) == ERR_BAD_ARG);

    // dec_qvzlz runs the last of them.
    size_t nbuilds;
    const dec_build* const* builds = dec_builds(&nbuilds);
    uint8_t* got = new uint8_t[dstlen];
    for (size_t b = 0; b < nbuilds; b++) {
        dec_fn dec = builds[b]->whole;
        prefill(got, dstlen, pat);
        // A null buffer is refused before anything is read or written.
        FUZZ_CHECK(dec(nullptr, got, srclen, dstlen) == ERR_BAD_ARG);
        FUZZ_CHECK(dec(src, nullptr, srclen, dstlen) == ERR_BAD_ARG);
        FUZZ_CHECK(dec(src, got, srclen, dstlen) == rw);
        FUZZ_CHECK(memcmp(got, want, dstlen) == 0);
    }

    delete[] got;
    delete[] want;
    delete[] src;
    return 0;
}
