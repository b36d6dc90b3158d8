// Levels 2 to 7: the cheapest parse by the lean model's prices
// (enc_costs.h), a stretch at a time, over the matches that hash chains
// find.
//
// The finder searches only where the match carried from the position
// before (one byte shorter at the same distance) is shorter than the
// level's nice length; elsewhere it enters the position and keeps the
// carry. A match found is extended backwards, byte by byte, over the
// positions before it, which it gives its length at each where that is
// longer than theirs: so a match that starts where no search was made,
// or where the chains missed it, is still seen from its start. A carried
// match of the longest length may go on: one byte tells. After searches
// in a row that found nothing, the lower levels pass over as many
// positions, up to their skip.
//
// The parse: the cost from each position to the end of the stretch's
// horizon, STRETCH + AHEAD positions, computed backwards from a free end;
// then the path from the stretch's first position, taken forwards to its
// first node at or past STRETCH positions, is written out, and the next
// stretch starts there. AHEAD is what the path needs to forget the free
// end (measured on the mix corpus: twice as much changes nothing, half as
// much a few bytes). Of equal ways out of a node the path takes a
// literal, then a match, the longest, then a run; a run is not cut where
// the stretch ends.
//
// What it costs: the chains' constant work a position and a search where
// none is carried; the backward pass a few operations a position (the
// least cost over a match's reach follows from the position after it
// while the match is the carried one). 11 bytes a position held, 182 KiB,
// beside the chains' tables.
#include <cstdlib>
#include <cstring>

#include "codec/enc_chains.h"
#include "codec/enc_costs.h"
#include "codec/enc_internal.h"

namespace {

constexpr size_t STRETCH = 16384;
constexpr size_t AHEAD = 512;
constexpr size_t HELD = STRETCH + AHEAD;   // positions held, from the stretch's start
constexpr size_t report_every = size_t(1) << 16;

constexpr uint32_t q_none = uint32_t(1) << 30;   // no way: above any real cost

struct chained {
    const uint8_t* src;
    size_t lo, hi;
    int depth;
    size_t nice, skip;
    hash_chains t;
    size_t base;        // the position of len[0]: the stretch's start
    size_t found;       // positions before it are entered
    size_t plen, pdist; // the match at found - 1
    size_t misses;      // searches in a row that found nothing ..
    size_t idle;        // .. and the positions still to pass over for them
    uint8_t* len;       // per position from base: the longest match seen ..
    uint16_t* dist;     // .. and its distance
    uint32_t* cost;     // from each position to the horizon ..
    uint32_t* run;      // .. and for a run that takes the position's byte
};

// Finds what positions found .. to - 1 give.
void find_to(chained* c, size_t to)
{
    const uint8_t* s = c->src;
    size_t hi = c->hi;
    size_t plen = c->plen, pdist = c->pdist;
    size_t misses = c->misses, idle = c->idle;
    uint8_t* len = c->len - c->base;
    uint16_t* dist = c->dist - c->base;
    for (size_t p = c->found; p < to; p++) {
        size_t l = 0, d = pdist;
        if (p + QVZLZ_MIN_MATCH <= hi) {
            size_t limit = mf_limit(p, hi);
            l = plen > QVZLZ_MIN_MATCH ? plen - 1 : 0;
            if (l == QVZLZ_MAX_MATCH - 1 && limit == QVZLZ_MAX_MATCH && s[p + l] == s[p + l - d])
                l = QVZLZ_MAX_MATCH;
            bool pass = l == 0 && idle > 0;   // after searches that found nothing
            if (pass)
                idle--;
            if (pass || l >= c->nice || l >= limit) {
                chains_insert(&c->t, s, p);
            } else {
                size_t got = chains_find(&c->t, s, p, limit, l, &d, c->depth);
                misses = got < QVZLZ_MIN_MATCH ? misses + 1 : 0;
                idle = misses < c->skip ? misses : c->skip;
                if (got > l) {
                    l = got;
                    // The match may have started before p: as far back as its
                    // bytes agree, the stretch begins and the longest allows.
                    size_t first = p + l > c->base + QVZLZ_MAX_MATCH ? p + l - QVZLZ_MAX_MATCH
                                                                     : c->base;
                    first = first > d ? first : d;
                    for (size_t y = p; y > first && s[y - 1] == s[y - 1 - d];) {
                        y--;
                        if (len[y] < p + l - y) {
                            len[y] = uint8_t(p + l - y);
                            dist[y] = uint16_t(d);
                        }
                    }
                }
            }
            if (l < QVZLZ_MIN_MATCH)
                l = 0;
        }
        len[p] = uint8_t(l);
        dist[p] = uint16_t(d);
        plen = l;
        pdist = d;
    }
    c->plen = plen;
    c->pdist = pdist;
    c->misses = misses;
    c->idle = idle;
    c->found = to;
}

// The costs of positions base .. base + n - 1 to base + n, a free end.
void costs_back(chained* c, size_t n)
{
    const uint8_t* len = c->len;
    uint32_t* cost = c->cost;
    uint32_t* run = c->run;
    uint32_t g = 0, r = q_none;                        // at i + 1
    uint32_t g2 = q_none, g3 = q_none, g4 = q_none;   // at i + 2 .. i + 4
    uint32_t m = q_none;   // least cost over the reach of the match at i + 1 ..
    size_t reach = 0;      // .. and the last position it reaches, plus one
    cost[n] = g;
    run[n] = r;
    for (size_t i = n; i-- > 0;) {
        size_t l = len[i] < n - i ? len[i] : n - i;   // no further than the horizon
        size_t end = i + l + 1;
        // The carried match, one position more at its near end.
        uint32_t mc = g4 < m ? g4 : m;
        if (end != reach && l >= QVZLZ_MIN_MATCH) {
            // A match that reaches less far: its shortest length and its four
            // longest, as the cost to the horizon falls along the stream.
            mc = g4;
            for (size_t k = l; k > QVZLZ_MIN_MATCH && k + 4 > l; k--)
                mc = cost[i + k] < mc ? cost[i + k] : mc;
        }
        m = l < QVZLZ_MIN_MATCH ? q_none : mc;
        reach = end;
        uint32_t best = g + q_literal;
        best = m + q_match < best ? m + q_match : best;
        best = r + q_run_start < best ? r + q_run_start : best;   // a run of two or more
        r = (g < r ? g : r) + q_run_byte;
        g4 = g3;
        g3 = g2;
        g2 = g;
        g = best;
        cost[i] = g;
        run[i] = r;
    }
}

// Writes the path from base up to its first node at or past stop, within
// the horizon of held positions; returns that node.
size_t emit(chained* c, size_t stop, size_t held, stream_writer* w)
{
    const uint8_t* s = c->src;
    const uint8_t* len = c->len;
    const uint32_t* cost = c->cost;
    const uint32_t* run = c->run;
    size_t i = 0, end = stop - c->base;
    while (i < end) {
        uint32_t g = cost[i];
        if (cost[i + 1] + q_literal == g) {
            w_literal(w, s[c->base + i]);
            i++;
            continue;
        }
        size_t k = len[i] < held - i ? len[i] : held - i;
        while (k >= QVZLZ_MIN_MATCH && cost[i + k] + q_match != g)
            k--;
        if (k >= QVZLZ_MIN_MATCH) {
            w_match(w, c->dist[i], k);
            i += k;
            continue;
        }
        // A run: byte i, then as long as the run there is cheaper than a node.
        size_t n = 2;
        while (run[i + n] < cost[i + n])
            n++;
        if (i + n > end) {
            // A run is not cut at the stretch's end, where it would take a
            // count byte more: the next stretch starts with it, and one that
            // starts the stretch gives its whole runs of the longest length.
            if (i > 0)
                break;
            n -= n % QVZLZ_MAX_RUN;
        }
        for (size_t left = n; left > 0;) {
            size_t part = left < QVZLZ_MAX_RUN ? left : QVZLZ_MAX_RUN;
            if (part == 1)
                w_literal(w, s[c->base + i]);
            else
                w_run(w, s + c->base + i, part);
            i += part;
            left -= part;
        }
    }
    return c->base + i;
}

void chained_free(chained* c)
{
    chains_free(&c->t);
    free(c->len);
    free(c->dist);
    free(c->cost);
    free(c->run);
}

}  // namespace

bool enc_chained(const uint8_t* src, size_t lo, size_t hi, stream_writer* w,
                 const enc_params* par, const enc_progress* prog)
{
    chained c;
    memset(&c, 0, sizeof c);
    c.src = src;
    c.lo = lo;
    c.hi = hi;
    c.depth = par->depth;
    c.nice = par->nice;
    c.skip = par->skip;
    c.base = c.found = lo;
    bool ok = chains_alloc(&c.t);
    c.len = static_cast<uint8_t*>(malloc(HELD + 1));
    c.dist = static_cast<uint16_t*>(malloc((HELD + 1) * sizeof(uint16_t)));
    c.cost = static_cast<uint32_t*>(malloc((HELD + 1) * sizeof(uint32_t)));
    c.run = static_cast<uint32_t*>(malloc((HELD + 1) * sizeof(uint32_t)));
    if (!ok || !c.len || !c.dist || !c.cost || !c.run) {
        chained_free(&c);
        return false;
    }
    chains_reset(&c.t);
    for (size_t p = lo > QVZLZ_WINDOW ? lo - QVZLZ_WINDOW : 0; p < lo && p + QVZLZ_MIN_MATCH <= hi;
         p++)
        chains_insert(&c.t, src, p);
    size_t next_report = lo + report_every;
    while (c.base < hi && !w->full) {
        size_t horizon = hi - c.base < HELD ? hi : c.base + HELD;
        find_to(&c, horizon);
        costs_back(&c, horizon - c.base);
        size_t at = emit(&c, horizon == hi ? hi : c.base + STRETCH, horizon - c.base, w);
        // Keep what was found past the new start.
        size_t shift = at - c.base;
        memmove(c.len, c.len + shift, c.found - at);
        memmove(c.dist, c.dist + shift, (c.found - at) * sizeof(uint16_t));
        c.base = at;
        if (prog && at >= next_report) {
            prog->report(prog->ctx, at - lo);
            next_report = at + report_every;
        }
    }
    chained_free(&c);
    return true;
}
