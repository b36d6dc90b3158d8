// The parallel decoder (dec_par.h), with the kernel of every build on this
// machine, against dec_qvzlz on the whole buffers.
//
// Input: 4 bytes that give dstlen (as for the dec target), 4 bytes that say
// how it is decoded, then the stream. The word, little-endian:
//   bits 0-3    chunk size: 1 << n output bytes (1 to 32 KiB), no fewer
//               than dstlen / 1024
//   bits 4-7    piece size: 1 << n input bytes, no fewer than srclen / 1024
//   bits 8-10   meeting bound: 1 << 2n input bytes
//   bits 11-13  checkpoints: every 1 << 2n output bytes
//   bits 14-16  patch runs of a chunk: 1 << 2n, 7 for the default
//   bits 17-18  threads: 1 to 4
//   bits 19-31  the seed of the threads' yields
// Both decode into heap blocks of exactly dstlen bytes filled with the same
// pattern: the result and every byte must agree, and any stray access
// faults, as any race does under ThreadSanitizer.
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "codec/dec_par.h"
#include "codec/dec_qvzlz.h"
#include "codec/dec_variants.h"
#include "common/status.h"
#include "fuzz_check.h"
#include "fuzz_room.h"

FUZZ_NO_COVERAGE static void prefill(uint8_t* dst, uint32_t dstlen, uint32_t seed)
{
    uint32_t h = seed | 1;
    for (uint32_t k = 0; k < dstlen; k++) {
        h ^= h << 13;
        h ^= h >> 17;
        h ^= h << 5;
        dst[k] = uint8_t(h);
    }
}

static void work(dpar* p, uint32_t seed)
{
    uint32_t h = seed | 1;
    for (;;) {
        int r = dpar_step(p);
        if (r < 0)
            break;
        h ^= h << 13;
        h ^= h >> 17;
        h ^= h << 5;
        if (r == 0 || (h & 7) == 0)
            std::this_thread::yield();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    uint32_t dstlen = fuzz_room(data);
    uint32_t c = fuzz_word(data + 4);
    uint32_t srclen = uint32_t(size - 8);
    uint8_t* src = new uint8_t[srclen ? srclen : 1];
    if (srclen)
        memcpy(src, data + 8, srclen);

    dpar_opts o{};
    o.chunk = size_t(1) << (c & 15);
    o.piece = size_t(1) << (c >> 4 & 15);
    o.meet = size_t(1) << 2 * (c >> 8 & 7);
    o.ckpt = size_t(1) << 2 * (c >> 11 & 7);
    // no more than about 1024 chunks or pieces, whose state is allocated at once
    if (o.chunk < dstlen / 1024 + 1)
        o.chunk = dstlen / 1024 + 1;
    if (o.piece < srclen / 1024 + 1)
        o.piece = srclen / 1024 + 1;
    unsigned cap = c >> 14 & 7;
    o.patch_cap = cap == 7 ? 0 : size_t(1) << 2 * cap;
    unsigned threads = 1 + (c >> 17 & 3);
    uint32_t seed = c >> 19 ^ dstlen;

    uint8_t* want = new uint8_t[dstlen ? dstlen : 1];
    uint8_t* got = new uint8_t[dstlen ? dstlen : 1];
    prefill(want, dstlen, seed);
    int32_t rw = dec_qvzlz(src, want, srclen, dstlen);

    size_t nbuilds;
    const dec_build* const* builds = dec_builds(&nbuilds);
    for (size_t b = 0; b < nbuilds; b++) {
        o.span = builds[b]->span;
        prefill(got, dstlen, seed);
        dpar* p;
        FUZZ_CHECK(dpar_init(&p, src, got, srclen, dstlen, &o) == ST_OK);
        std::vector<std::thread> ts;
        for (unsigned t = 1; t < threads; t++)
            ts.emplace_back(work, p, seed * 31 + t);
        work(p, seed);
        for (std::thread& t : ts)
            t.join();
        FUZZ_CHECK(dpar_result(p) == rw);
        FUZZ_CHECK(memcmp(got, want, dstlen) == 0);
        dpar_free(p);
    }
    // A null buffer is refused as dec_qvzlz refuses it.
    dpar* p;
    FUZZ_CHECK(dpar_init(&p, nullptr, got, srclen, dstlen, &o) == ST_OK);
    dpar_work(p);
    FUZZ_CHECK(dpar_result(p) == ERR_BAD_ARG);
    dpar_free(p);

    delete[] got;
    delete[] want;
    delete[] src;
    return 0;
}
