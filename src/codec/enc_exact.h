// Level 9's model of the parse (enc_parse.h): every command priced in
// bytes, flag bytes and closing bytes included, with four nodes a position,
// one per phase. A node's cost is then its offset in the span's stream.
// Over the longest matches there are (the tree), the parse's stream is the
// smallest the format can express for its span.
//
// The windows are kept per phase of the node a run or match starts from: a
// command from phase m lands in phase m + 1 and costs a flag byte more
// when m is 0, so the nodes of one phase compete only among themselves.
#ifndef UNQVZ_ENC_EXACT_H
#define UNQVZ_ENC_EXACT_H

#include "codec/enc_parse.h"

namespace {

// A run that may start at start: into q it costs cost + q + 1.
struct run_entry {
    int64_t cost;     // cost(start) - start
    uint32_t start;

    bool gone(size_t q) const
    {
        return size_t(start) + QVZLZ_MAX_RUN < q;
    }
};

// Pushed at q, a run from q - 2 joins those from q - 3 back to
// q - 1 - QVZLZ_MAX_RUN, which still reach q - 1: QVZLZ_MAX_RUN at most.
constexpr unsigned RUN_SLOTS = ring_for(QVZLZ_MAX_RUN);

// What a checkpoint copies whole. A step reads costs and lengths at most
// four positions back (a ring of eight keeps them); what starts further
// back is in the queues.
struct exact_state {
    size_t lo;
    int64_t cost[8][4];     // node costs of the last eight positions, in bytes
    size_t len_at[8];       // len(p) of the last eight positions
};

struct exact_dp : exact_state {
    static constexpr unsigned P = 4;
    min_queue<run_entry, RUN_SLOTS> runs[4];
    min_queue<match_entry, MATCH_SLOTS> matches[4];
};

void dp_start(exact_dp* s, size_t lo)
{
    s->lo = lo;
    for (auto& c : s->cost)
        for (int64_t& v : c)
            v = inf;
    s->cost[lo & 7][0] = 0;
    for (size_t& l : s->len_at)
        l = 0;
    for (unsigned m = 0; m < 4; m++) {
        s->runs[m].clear();
        s->matches[m].clear();
    }
}

// A run reaches furthest: QVZLZ_MAX_RUN bytes, from QVZLZ_MAX_RUN - 1
// positions back.
inline size_t dp_live(const exact_dp* s, size_t q)
{
    return q >= s->lo + QVZLZ_MAX_RUN - 1 ? q - (QVZLZ_MAX_RUN - 1) : s->lo;
}

// Node (q, m)'s offset in the span's stream, which is its cost, and its
// phase there, which is m.
inline void dp_where(const exact_dp* s, size_t q, unsigned m, size_t* off, unsigned* phase)
{
    int64_t c = s->cost[q & 7][m];
    *off = c < inf ? size_t(c) : SIZE_MAX;
    *phase = m;
}

// The phase to end the span in: the cheapest with its closing bytes.
unsigned dp_end(const exact_dp* s, size_t q, bool last)
{
    unsigned best_m = 0;
    int64_t best = inf;
    for (unsigned m = 0; m < 4; m++) {
        int64_t close = last ? (m ? 2 : 1) : (m ? 1 : 0);
        int64_t c = s->cost[q & 7][m] + close;
        if (c < best) {
            best = c;
            best_m = m;
        }
    }
    return best_m;
}

// What a command into q may newly start from: a run at q - 2 (a run of
// one byte is a literal), a match at q - 4 if one starts there.
struct exact_openings {
    const int64_t* run_cost;     // the node costs at the run's start ..
    const int64_t* match_cost;   // .. and at the match's
    uint32_t run_start, match_from, match_end;
    bool run_opens, match_opens;
};

inline exact_openings exact_open(const exact_dp* s, size_t q)
{
    exact_openings o;
    o.run_start = uint32_t(q - 2);
    o.match_from = uint32_t(q - QVZLZ_MIN_MATCH);
    o.run_cost = s->cost[o.run_start & 7];
    o.match_cost = s->cost[o.match_from & 7];
    o.run_opens = q >= s->lo + 2;
    size_t len = s->len_at[o.match_from & 7];
    o.match_opens = q >= s->lo + QVZLZ_MIN_MATCH && len;
    o.match_end = o.match_opens ? uint32_t(o.match_from + len) : 0;
    return o;
}

// Slides the windows of phase from to q: enters what opens, drops what no
// longer reaches.
inline void exact_slide(exact_dp* s, const exact_openings& o, unsigned from, size_t q)
{
    if (o.run_opens && o.run_cost[from] < inf)
        s->runs[from].push({o.run_cost[from] - int64_t(o.run_start), o.run_start});
    s->runs[from].expire(q);
    if (o.match_opens && o.match_cost[from] < inf)
        s->matches[from].push({o.match_cost[from], o.match_from, o.match_end});
    s->matches[from].expire(q);
}

// The cheapest way into node (q, from + 1): the literal unless a match or
// a run is cheaper, a match before a run.
inline void exact_choose(exact_dp* s, size_t q, unsigned from, uint16_t* how)
{
    int64_t flag = from == 0;
    int64_t best = s->cost[(q - 1) & 7][from] + 1 + flag;
    uint16_t h = 1;
    if (const match_entry* e = s->matches[from].front()) {
        if (e->cost + 2 + flag < best) {
            best = e->cost + 2 + flag;
            h = uint16_t(MATCH + (q - e->from));
        }
    }
    if (const run_entry* e = s->runs[from].front()) {
        if (e->cost + int64_t(q) + 1 + flag < best) {
            best = e->cost + int64_t(q) + 1 + flag;
            h = uint16_t(q - e->start);
        }
    }
    unsigned m = (from + 1) & 3;
    s->cost[q & 7][m] = best < inf ? best : inf;
    how[m] = best < inf ? h : 0;
}

// The nodes at q, given len(q - 1); their choices go to how[0..3].
inline void dp_step(exact_dp* s, size_t q, size_t len, uint16_t* how)
{
    s->len_at[(q - 1) & 7] = len;
    exact_openings o = exact_open(s, q);
    for (unsigned from = 0; from < 4; from++) {
        exact_slide(s, o, from, q);
        exact_choose(s, q, from, how);
    }
}

void dp_snap(exact_dp* s, snap_io* io)
{
    snap_whole(io, static_cast<exact_state*>(s));
    for (unsigned m = 0; m < 4; m++) {
        snap_queue(io, &s->runs[m]);
        snap_queue(io, &s->matches[m]);
    }
}

}  // namespace

#endif
