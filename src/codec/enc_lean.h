// The model of level 8 (enc_parse.h): the phase left out, one node a
// position, each command priced as enc_costs.h says; and a run is the best
// one open rather than the best within QVZLZ_MAX_RUN bytes. That is a
// quarter of level 9's work.
//
// A node also carries where its path puts it in the stream, offset * 4 +
// phase, which the costs no longer tell.
#ifndef UNQVZ_ENC_LEAN_H
#define UNQVZ_ENC_LEAN_H

#include "codec/enc_costs.h"
#include "codec/enc_parse.h"

namespace {

// A match queued as level 9's, with where its start is in the stream.
struct lean_match : match_entry {
    uint64_t out;
};

// What a checkpoint copies whole.
struct lean_state {
    size_t lo;
    int64_t cost[64];      // node costs of the last 64 positions ..
    uint64_t out[64];      // .. and where they are in the stream
    size_t len_at[8];
    int64_t run_cost;      // the best run open at q ..
    size_t run_start;      // .. where its bytes begin ..
    uint64_t run_out;      // .. and the stream position there
};

struct lean_dp : lean_state {
    static constexpr unsigned P = 1;
    min_queue<lean_match, MATCH_SLOTS> matches;
};

// The stream position after a command of size bytes from position o.
inline uint64_t out_after(uint64_t o, size_t size)
{
    uint64_t off = (o >> 2) + size + ((o & 3) == 0);
    return off << 2 | ((o + 1) & 3);
}

void dp_start(lean_dp* s, size_t lo)
{
    s->lo = lo;
    for (int64_t& v : s->cost)
        v = inf;
    s->cost[lo & 63] = 0;
    s->out[lo & 63] = 0;
    for (size_t& l : s->len_at)
        l = 0;
    s->run_cost = inf;
    s->run_start = lo;
    s->run_out = 0;
    s->matches.clear();
}

// Later commands start from the open run's start or a match start in the
// queue, at most QVZLZ_MAX_MATCH back.
inline size_t dp_live(const lean_dp* s, size_t q)
{
    size_t lo = q >= s->lo + QVZLZ_MAX_MATCH ? q - QVZLZ_MAX_MATCH : s->lo;
    return s->run_start < lo ? s->run_start : lo;
}

// Node (q, m)'s offset in the span's stream and its phase there.
inline void dp_where(const lean_dp* s, size_t q, unsigned, size_t* off, unsigned* phase)
{
    uint64_t o = s->out[q & 63];
    *off = size_t(o >> 2);
    *phase = unsigned(o & 3);
}

// One node, whatever the closing bytes.
inline unsigned dp_end(const lean_dp*, size_t, bool)
{
    return 0;
}

// Enters the match from q - 4, if one starts there; drops those that no
// longer reach q.
inline void lean_slide(lean_dp* s, size_t q)
{
    if (q >= s->lo + QVZLZ_MIN_MATCH && s->len_at[(q - QVZLZ_MIN_MATCH) & 7]) {
        size_t from = q - QVZLZ_MIN_MATCH;
        s->matches.push({{s->cost[from & 63], uint32_t(from), uint32_t(from + s->len_at[from & 7])},
                         s->out[from & 63]});
    }
    s->matches.expire(q);
}

// The open run takes byte q - 1, or a new one starts with it.
inline void lean_extend_run(lean_dp* s, size_t q)
{
    int64_t fresh = s->cost[(q - 1) & 63] + q_run_start;
    int64_t more = s->run_cost + q_run_byte + (q - s->run_start > QVZLZ_MAX_RUN ? inf : 0);
    bool restart = fresh <= more;
    s->run_cost = restart ? fresh : more;
    s->run_start = restart ? q - 1 : s->run_start;
    s->run_out = restart ? s->out[(q - 1) & 63] : s->run_out;
}

// The cheapest way into q: the literal unless a match or the open run is
// cheaper, a match before a run. A run of one byte is never cheaper than
// the literal.
inline void lean_choose(lean_dp* s, size_t q, uint16_t* how)
{
    int64_t best = s->cost[(q - 1) & 63] + q_literal;
    uint16_t h = 1;
    uint64_t o = out_after(s->out[(q - 1) & 63], 1);
    if (const lean_match* e = s->matches.front()) {
        if (e->cost + q_match < best) {
            best = e->cost + q_match;
            h = uint16_t(MATCH + (q - e->from));
            o = out_after(e->out, 2);
        }
    }
    if (s->run_cost < best) {
        best = s->run_cost;
        h = uint16_t(q - s->run_start);
        o = out_after(s->run_out, h + 1);
    }
    s->cost[q & 63] = best;
    s->out[q & 63] = o;
    how[0] = h;
}

// The node at q, given len(q - 1); its choice goes to how[0].
inline void dp_step(lean_dp* s, size_t q, size_t len, uint16_t* how)
{
    s->len_at[(q - 1) & 7] = len;
    lean_slide(s, q);
    lean_extend_run(s, q);
    lean_choose(s, q, how);
}

void dp_snap(lean_dp* s, snap_io* io)
{
    snap_whole(io, static_cast<lean_state*>(s));
    snap_queue(io, &s->matches);
}

}  // namespace

#endif
