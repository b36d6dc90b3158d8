#include "codec/enc_qvzlz.h"

#include "qvz/qvz.h"
#include "codec/enc_internal.h"

// What each level does. Level 1 parses greedily; the others find the
// cheapest parse for the matches their finder sees: levels 2 to 7 a
// stretch at a time over hash chains, searched to depth candidates where
// no match of nice bytes is carried, and levels 2 to 4 pass over more of
// the positions after searches that found nothing. The tree of levels 8
// and 9 sees the longest match at every position, and level 9 also counts
// every flag byte exactly.
static const enc_params levels[ENC_LEVEL_MAX + 1] = {
    {ENC_GREEDY, 0, 0, 0},                                   // 0: not a level
    {ENC_GREEDY, 0, 0, 0},                                   // 1
    {ENC_CHAINS, /*depth*/ 1, /*nice*/ 4, /*skip*/ 7},       // 2
    {ENC_CHAINS, /*depth*/ 1, /*nice*/ 4, /*skip*/ 3},       // 3
    {ENC_CHAINS, /*depth*/ 1, /*nice*/ 4, /*skip*/ 1},       // 4
    {ENC_CHAINS, /*depth*/ 1, /*nice*/ 4, /*skip*/ 0},       // 5
    {ENC_CHAINS, /*depth*/ 2, /*nice*/ 4, /*skip*/ 0},       // 6
    {ENC_CHAINS, /*depth*/ 16, /*nice*/ 12, /*skip*/ 0},     // 7
    {ENC_TREE, 0, 0, 0},                                     // 8
    {ENC_EXACT, 0, 0, 0},                                    // 9
};

// All literals, as runs of QVZLZ_MAX_RUN with a count byte each and a flag
// byte per four runs, then at most two closing bytes: no level writes more
// (a parse with matches is never larger, see the encoders), and five random
// bytes take all of it at levels 1 to 8. The 8 on top is slack that no
// level uses, a margin in what callers of qvz_encode_bound are promised.
size_t enc_qvzlz_bound(size_t n)
{
    size_t runs = (n + QVZLZ_MAX_RUN - 1) / QVZLZ_MAX_RUN;
    return n + runs + (runs + 3) / 4 + 2 + 8;
}

size_t enc_qvzlz_segment_bound(size_t n, size_t at)
{
    return enc_qvzlz_bound(at < n ? (n - at < ENC_SEGMENT ? n - at : ENC_SEGMENT) : 0);
}

// Within 64 MiB + len / 8 at worst: the choices held take 16 bytes a
// position, of 128 Ki positions or two blocks; a block computed again 10
// bytes a position; checkpoints (at most 2048, of up to 19 KiB at level 9)
// and what the finder found in dropped blocks 48 MiB + len / 16 together.
opt_limits enc_limits(size_t len)
{
    size_t block = 32768;
    while (len / block > 2048)
        block *= 2;
    size_t keep = 2 * block > 131072 ? 2 * block : 131072;
    return {block, keep, (size_t(48) << 20) + len / 16};
}

int32_t enc_span(const uint8_t* src, size_t n, size_t lo, size_t hi, int level, uint8_t* dst,
                 size_t cap, size_t* len, const enc_progress* progress, const opt_limits* lim)
{
    // The decoder counts output in 32 bits.
    if (!dst || !len || (!src && n) || n > UINT32_MAX || lo > hi || hi > n)
        return QVZ_ERR_ARG;
    if (level < ENC_LEVEL_MIN)
        level = ENC_LEVEL_MIN;
    if (level > ENC_LEVEL_MAX)
        level = ENC_LEVEL_MAX;

    bool last = hi == n;
    stream_writer w;
    w_init(&w, dst, cap);
    const enc_params* par = &levels[level];
    bool ok = par->strategy == ENC_GREEDY   ? enc_greedy(src, lo, hi, &w, progress)
              : par->strategy == ENC_CHAINS ? enc_chained(src, lo, hi, &w, par, progress)
                                            : enc_optimal(src, lo, hi, last, &w, par, lim, progress);
    if (!ok)
        return QVZ_ERR_MEMORY;
    size_t size = 0;
    if (last)
        size = w_finish(&w, dst);
    else if (w_close_group(&w))
        size = size_t(w.p - dst);
    // No stream is empty: a segment holds a byte at least, the last one its
    // end mark.
    if (size == 0)
        return QVZ_ERR_DATA;
    *len = size;
    return QVZ_OK;
}

int32_t enc_qvzlz(const uint8_t* src, size_t n, int level, uint8_t* dst, size_t cap, size_t* len,
                  const enc_progress* progress)
{
    opt_limits lim = enc_limits(n);
    return enc_span(src, n, 0, n, level, dst, cap, len, progress, &lim);
}

int32_t enc_qvzlz_segment(const uint8_t* src, size_t n, size_t at, int level, uint8_t* dst,
                          size_t cap, size_t* len, const enc_progress* progress)
{
    if (at % ENC_SEGMENT || (at >= n && !(at == 0 && n == 0)))
        return QVZ_ERR_ARG;
    size_t hi = n - at < ENC_SEGMENT ? n : at + ENC_SEGMENT;
    // A few MiB: nothing kept of the finder's work in dropped blocks.
    opt_limits lim = enc_limits(hi - at);
    lim.memo = 0;
    return enc_span(src, n, at, hi, level, dst, cap, len, progress, &lim);
}
