#include "codec/enc_qvzlz.h"

#include "cli/status.h"
#include "codec/enc_internal.h"

// What each level does. Level 1 parses greedily; the others find the
// cheapest parse for the matches their finder sees, and level 9 sees the
// longest match at every position.
static const opt_params levels[ENC_LEVEL_MAX + 1] = {
    {},                              // unused
    {},                              // 1: greedy
    {1, 8, false, false},            // 2
    {2, 12, false, false},           // 3
    {4, 16, false, false},           // 4
    {6, 24, false, false},           // 5
    {8, 24, false, false},           // 6
    {16, MAX_MATCH, false, false},   // 7
    {0, MAX_MATCH, true, false},     // 8: every candidate, phases left out
    {0, MAX_MATCH, true, true},      // 9: every candidate, every phase
};

// All literals, as runs of 255 with a count byte each and a flag byte per
// four runs, then at most two closing bytes; a parse with matches is never
// larger (see the encoders).
size_t enc_qvzlz_bound(size_t n)
{
    size_t runs = (n + MAX_RUN - 1) / MAX_RUN;
    return n + runs + (runs + 3) / 4 + 2 + 8;
}

int32_t enc_qvzlz(const uint8_t* src, size_t n, int level, uint8_t* dst, size_t cap, size_t* len,
                  const enc_progress* progress)
{
    // The decoder counts output in 32 bits.
    if (!dst || !len || (!src && n) || n > UINT32_MAX)
        return ERR_BAD_ARG;
    if (level < ENC_LEVEL_MIN)
        level = ENC_LEVEL_MIN;
    if (level > ENC_LEVEL_MAX)
        level = ENC_LEVEL_MAX;

    stream_writer w;
    w_init(&w, dst, cap);
    bool ok = level == 1 ? enc_greedy(src, n, &w, progress)
                         : enc_optimal(src, n, &w, &levels[level], progress);
    if (!ok)
        return ERR_NO_MEM;
    size_t size = w_finish(&w, dst);
    if (size == 0)
        return ERR_OVERRUN;
    *len = size;
    return ST_OK;
}
