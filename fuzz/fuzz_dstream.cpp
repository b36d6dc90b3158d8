// The stream decoder in pieces, with the loop of every build on this
// machine, against dec_qvzlz on the whole buffers.
//
// Input: 4 bytes that give dstlen (as for the dec target), 4 bytes that say
// how the stream is cut, then the stream. The cut word, little-endian:
//   bits 0-2   piece sizes (kinds 0..4 of ds_plan, mod 5): 0 to 2 bytes,
//              1 to 40, about DS_GROUP_IN, up to 64 KiB, all at once
//   bits 3-5   output caps (mod 5): DS_OUT_MIN, up to 64 more, up to 8 KiB
//              more, up to 64 KiB more, the whole output
//   bits 6-7   how often a new buffer is the old one again: never, 30%,
//              70%, always
//   bits 8-9   how often a new buffer comes before a piece as well: never,
//              5%, 50%, always
//   bit 10     the end told on an empty piece after the input
//   bits 11-31 with the room's word, the seed of the sizes drawn
// Each build must give dec_qvzlz's result and hand out exactly what
// dec_qvzlz leaves in dst; every piece and buffer sits in a heap block of
// its size (tests/support/ds_pieces.h), so any stray access faults.
#include <cstdint>
#include <cstring>

#include "common/status.h"
#include "codec/dec_variants.h"
#include "ds_pieces.h"
#include "fuzz_check.h"
#include "fuzz_room.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    uint32_t dstlen = fuzz_room(data);
    uint32_t c = fuzz_word(data + 4);
    size_t srclen = size - 8;
    uint8_t* src = new uint8_t[srclen ? srclen : 1];
    if (srclen)
        memcpy(src, data + 8, srclen);

    static const unsigned pct[2][4] = {{0, 30, 70, 100}, {0, 5, 50, 100}};
    ds_plan p;
    p.pieces = (c & 7) % 5;
    p.from = 0;
    p.to = srclen;
    p.caps = (c >> 3 & 7) % 5;
    p.cap_max = 64 * 1024;
    p.reuse = pct[0][c >> 6 & 3];
    p.early = pct[1][c >> 8 & 3];
    p.empty_last = (c >> 10 & 1) != 0;
    uint64_t room_word = uint64_t(data[0]) | uint64_t(data[1]) << 8 | uint64_t(data[2]) << 16 |
                         uint64_t(data[3]) << 24;
    rng r{((uint64_t(c >> 11) << 32 | room_word) * 0x9E3779B97F4A7C15ull) | 1};

    bytes whole;
    int32_t want = dec_whole(src, srclen, dstlen, &r, &whole);
    FUZZ_CHECK(want == ST_OK || want == ERR_BAD_REF || want == ERR_OVERRUN);

    size_t nbuilds;
    const dec_build* const* builds = dec_builds(&nbuilds);
    bytes got;
    for (size_t b = 0; b < nbuilds; b++) {
        const char* why = nullptr;
        ds_counts n;
        int32_t res = ds_in_pieces(builds[b]->part, src, srclen, dstlen, p, r, &got, &why, &n);
        if (why)
            fprintf(stderr, "%s build: %s\n", builds[b]->name, why);
        FUZZ_CHECK(res == want);
        FUZZ_CHECK(got == whole);
    }
    delete[] src;
    return 0;
}
