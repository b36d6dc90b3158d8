// Level 1: greedy parse with one hash probe per position, as fast as the
// format allows. Misses in a row make the scan step grow, so incompressible
// input goes by quickly.
#include <cstdlib>

#include "codec/enc_internal.h"
#include "codec/enc_match.h"

namespace {

constexpr int hash_bits = 14;
constexpr unsigned skip_shift = 6;           // step grows every 64 misses
constexpr size_t progress_every = 1 << 20;

inline uint32_t hash4(uint32_t v)
{
    return (v * 2654435761u) >> (32 - hash_bits);
}

}  // namespace

bool enc_greedy(const uint8_t* src, size_t lo, size_t hi, stream_writer* w,
                const enc_progress* prog)
{
    // Positions of the last 4-byte sequence seen per hash. A stale entry is
    // harmless: it is checked for distance and content before use.
    uint32_t* table = static_cast<uint32_t*>(calloc(size_t(1) << hash_bits, sizeof *table));
    if (!table)
        return false;
    // The window before the span; a sequence must end in the span to match.
    size_t from = lo > QVZLZ_WINDOW ? lo - QVZLZ_WINDOW : 0;
    for (size_t p = from; p < lo && p + QVZLZ_MIN_MATCH <= hi; p++)
        table[hash4(read32(src + p))] = uint32_t(p);

    size_t ip = lo;      // next position to look at
    size_t anchor = lo;  // first literal not yet written
    size_t misses = size_t(1) << skip_shift;
    size_t next_report = lo + progress_every;

    while (ip + QVZLZ_MIN_MATCH <= hi && !w->full) {
        uint32_t seq = read32(src + ip);
        uint32_t h = hash4(seq);
        size_t cand = table[h];
        table[h] = uint32_t(ip);

        if (cand < ip && ip - cand <= QVZLZ_WINDOW && read32(src + cand) == seq) {
            size_t room = mf_limit(ip, hi) - QVZLZ_MIN_MATCH;   // beyond the four seen equal
            size_t len = QVZLZ_MIN_MATCH + common_len(src + ip + QVZLZ_MIN_MATCH,
                                                      src + cand + QVZLZ_MIN_MATCH, room);
            w_literals(w, src + anchor, ip - anchor);
            w_match(w, ip - cand, len);
            ip += len;
            anchor = ip;
            // Seed the table near the end of the match for the next search.
            if (ip + 2 <= hi)
                table[hash4(read32(src + ip - 2))] = uint32_t(ip - 2);
            misses = size_t(1) << skip_shift;
        } else {
            ip += misses++ >> skip_shift;
        }

        if (prog && ip >= next_report) {
            prog->report(prog->ctx, ip - lo);
            next_report = ip + progress_every;
        }
    }
    w_literals(w, src + anchor, hi - anchor);
    free(table);
    return true;
}
