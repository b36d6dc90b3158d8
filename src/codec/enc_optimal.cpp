// Levels 2 to 9: the cheapest parse, in bytes, for the matches found.
//
// A command's size depends only on its kind: a literal is 1 byte, a run of n
// literals n + 1 bytes, a back-reference 2 bytes whatever its distance, and
// every fourth command opens a flag byte. So all that matters of the matches
// at position p is the longest one, len(p): any length from 4 to len(p) is
// available at the same distance. The parse is a shortest path over nodes
// (q, m): q bytes encoded with m commands so far, modulo 4. Arriving at q:
//
//   literal       from (q - 1, m - 1)                 1 byte
//   run of n      from (q - n, m - 1), 2 <= n <= 255  n + 1 bytes
//   match         from (p, m - 1), p + 4 <= q <= p + len(p)   2 bytes
//
// plus 1 for the flag byte when m - 1 is 0, and at the end 1 byte (the end
// mark) if m is 0, else 2 (a skip over nothing closes the group first).
//
// Runs and matches are sliding-window minimums. For runs the cost is
// cost(s) - s + q + 1, so the window [q - 255, q - 2] keeps the least
// cost(s) - s. For matches p + len(p) never decreases with p (a match at p
// of length L gives one of L - 1 at p + 1), so the p that reach q form a
// window too. Each window is a monotonic queue: O(1) per position.
//
// Level 9 runs this with the longest matches there are, so its stream is the
// smallest the format can express for the input. Below it the phase is left
// out: each command then costs a quarter byte for its code, which misses the
// true size by under two bytes a stream, for a quarter of the work.
//
// Memory stays small: every 32 KiB the paths to all nodes that later
// commands can start from are traced back to their last common node, and the
// commands up to it are written out. The result is still the optimum.
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/enc_internal.h"
#include "codec/enc_match.h"

namespace {

constexpr int64_t inf = INT64_MAX / 4;
constexpr size_t commit_every = 32768;

// Costs for P phases: with 4, exact bytes, a flag byte counted where a group
// opens; with 1, quarter bytes, a quarter for each command's code.
template <int P>
constexpr int64_t per_byte = P == 4 ? 1 : 4;

template <int P>
constexpr int64_t command(size_t operand, unsigned from)
{
    return P == 4 ? int64_t(operand) + (from == 0) : 4 * int64_t(operand) + 1;
}

template <int P>
constexpr int64_t ending(unsigned m)
{
    return per_byte<P> * (m ? 2 : 1);
}

// How a node was reached: 0 not at all, 1 a literal, 2..255 a run of that
// length, MATCH + len a back-reference of len bytes.
constexpr uint16_t MATCH = 256;

// Sliding-window minimums are monotonic queues in rings of N entries:
// values increase from front to back, and of equal values the older (the
// longer run or match) stays in front. The indices live in the parse loop.
template <unsigned N>
struct mqueue {
    int64_t value[N];
    uint32_t pos[N];
    uint32_t end[N];   // matches: the last q that the match from pos reaches
};

template <int P>
struct parser {
    const uint8_t* src;
    size_t n;
    stream_writer* w;

    // Nodes from base on: how each was reached (P per position), and the
    // distance of the match at each position.
    size_t base;
    unsigned base_m;
    uint16_t* how;
    uint16_t* dist;
    uint32_t* trail;   // the commands of one traced path, last first
    size_t cap;        // positions the arrays hold

    mqueue<256> runs[P];   // by the phase of the node a run starts from
    mqueue<64> matches[P];
};

template <int P>
inline uint16_t& how_at(parser<P>* ps, size_t q, unsigned m)
{
    return ps->how[(q - ps->base) * P + m];
}

// The node before (q, m) on its cheapest path.
template <int P>
inline void step_back(parser<P>* ps, size_t* q, unsigned* m)
{
    uint16_t h = how_at(ps, *q, *m);
    *q -= h >= MATCH ? h - MATCH : h;
    *m = (*m + P - 1) % P;
}

// Writes the commands from the root (base, base_m) to (q, m), which lies on
// a path from it, and makes (q, m) the new root.
template <int P>
void emit_to(parser<P>* ps, size_t q, unsigned m)
{
    size_t count = 0;
    unsigned root_m = m;
    for (size_t at = q; at != ps->base;) {
        ps->trail[count++] = uint32_t((at - ps->base) * P + m);
        step_back(ps, &at, &m);
    }
    while (count > 0) {
        uint32_t t = ps->trail[--count];
        size_t at = ps->base + t / P;   // where the command ends
        uint16_t h = ps->how[t];
        if (h == 1) {
            w_literal(ps->w, ps->src[at - 1]);
        } else if (h < MATCH) {
            w_run(ps->w, ps->src + at - h, h);
        } else {
            size_t len = h - MATCH;
            w_match(ps->w, ps->dist[at - len - ps->base], len);
        }
    }

    size_t shift = q - ps->base;
    memmove(ps->how, ps->how + shift * P, (ps->cap - shift) * P * sizeof(uint16_t));
    memmove(ps->dist, ps->dist + shift, (ps->cap - shift) * sizeof(uint16_t));
    ps->base = q;
    ps->base_m = root_m;
    for (unsigned k = 0; k < P; k++)   // the root is the only node at base now
        if (k != root_m)
            ps->how[k] = 0;
}

// Later commands start from nodes of q - 254 .. q; what their paths share up
// to their last common node is decided, and is written out.
template <int P>
void commit(parser<P>* ps, size_t q)
{
    size_t cq = 0;
    unsigned cm = P;   // none yet
    for (size_t f = q >= ps->base + 254 ? q - 254 : ps->base; f <= q; f++) {
        for (unsigned m = 0; m < P; m++) {
            bool root = f == ps->base && m == ps->base_m;
            if (!root && (f == ps->base || how_at(ps, f, m) == 0))
                continue;
            if (cm == P) {
                cq = f;
                cm = m;
                continue;
            }
            size_t a = f;
            unsigned am = m;
            while (a != cq || am != cm) {
                if (a >= cq)
                    step_back(ps, &a, &am);
                else
                    step_back(ps, &cq, &cm);
            }
        }
    }
    if (cm != P && cq > ps->base)
        emit_to(ps, cq, cm);
}

template <int P>
bool grow(parser<P>* ps)
{
    size_t cap = ps->cap * 2;
    uint16_t* how = static_cast<uint16_t*>(realloc(ps->how, cap * P * sizeof(uint16_t)));
    if (how)
        ps->how = how;
    uint16_t* dist = static_cast<uint16_t*>(realloc(ps->dist, cap * sizeof(uint16_t)));
    if (dist)
        ps->dist = dist;
    uint32_t* trail = static_cast<uint32_t*>(realloc(ps->trail, cap * P * sizeof(uint32_t)));
    if (trail)
        ps->trail = trail;
    if (!how || !dist || !trail)
        return false;
    ps->cap = cap;
    return true;
}

template <int P>
bool run_parse(parser<P>* ps, finder* f, const enc_progress* prog)
{
    const size_t n = ps->n;
    int64_t cost[8][P];       // node costs of the last eight positions
    size_t len_at[8] = {0};   // len(p) of the last eight positions
    unsigned rf[P] = {}, rb[P] = {}, mf[P] = {}, mb[P] = {};   // queue front, back
    size_t prev_len = 0, d = 0;
    size_t next_commit = commit_every;

    for (auto& c : cost)
        for (int64_t& v : c)
            v = inf;
    cost[0][0] = 0;

    for (size_t q = 1; q <= n; q++) {
        if (q - ps->base + 1 >= ps->cap && !grow(ps))
            return false;

        // The match at p = q - 1, used by nodes from q + 3 on.
        size_t p = q - 1;
        size_t len = 0;
        if (p + MIN_MATCH <= n) {
            len = match_at(f, p, prev_len > MIN_MATCH ? prev_len - 1 : 0, &d);
            if (len < MIN_MATCH)
                len = 0;
        }
        len_at[p & 7] = len;
        ps->dist[p - ps->base] = uint16_t(d);
        prev_len = len;

        // Windows opening at q: runs from q - 2, the match from q - 4.
        const int64_t* prev = cost[(q - 1) & 7];
        const int64_t* at_run = cost[(q - 2) & 7];
        const int64_t* at_match = cost[(q - MIN_MATCH) & 7];
        uint32_t run_from = uint32_t(q - 2);
        uint32_t match_from = uint32_t(q - MIN_MATCH);
        bool run_opens = q >= 2;
        bool match_opens = q >= MIN_MATCH && len_at[match_from & 7];
        uint32_t match_end = match_opens ? uint32_t(match_from + len_at[match_from & 7]) : 0;
        int64_t* cur = cost[q & 7];
        uint16_t* how = ps->how + (q - ps->base) * P;

        for (unsigned from = 0; from < P; from++) {
            mqueue<256>& r = ps->runs[from];
            unsigned f0 = rf[from], b0 = rb[from];
            if (run_opens && at_run[from] < inf) {
                int64_t v = at_run[from] - per_byte<P> * int64_t(run_from);
                while (b0 != f0 && r.value[(b0 - 1) % 256] > v)
                    b0--;
                r.value[b0 % 256] = v;
                r.pos[b0 % 256] = run_from;
                b0++;
            }
            while (f0 != b0 && r.pos[f0 % 256] + MAX_RUN < q)
                f0++;
            rf[from] = f0;
            rb[from] = b0;

            mqueue<64>& mq = ps->matches[from];
            unsigned f1 = mf[from], b1 = mb[from];
            if (match_opens && at_match[from] < inf) {
                int64_t v = at_match[from];
                while (b1 != f1 && mq.value[(b1 - 1) % 64] > v)
                    b1--;
                mq.value[b1 % 64] = v;
                mq.pos[b1 % 64] = match_from;
                mq.end[b1 % 64] = match_end;
                b1++;
            }
            while (f1 != b1 && mq.end[f1 % 64] < q)
                f1++;
            mf[from] = f1;
            mb[from] = b1;

            // The cheapest way into (q, m); on ties a match, then a run, as
            // fewer commands decode faster.
            int64_t best = inf;
            uint16_t h = 0;
            if (prev[from] < inf) {
                best = prev[from] + command<P>(1, from);
                h = 1;
            }
            if (f0 != b0) {
                int64_t c = r.value[f0 % 256] + per_byte<P> * int64_t(q) + command<P>(1, from);
                if (c <= best) {
                    best = c;
                    h = uint16_t(q - r.pos[f0 % 256]);
                }
            }
            if (f1 != b1) {
                int64_t c = mq.value[f1 % 64] + command<P>(2, from);
                if (c <= best) {
                    best = c;
                    h = uint16_t(MATCH + (q - mq.pos[f1 % 64]));
                }
            }
            unsigned m = (from + 1) % P;
            cur[m] = best;
            how[m] = h;
        }

        if (q >= next_commit) {
            next_commit = q + commit_every;
            commit(ps, q);
            if (ps->w->full)
                return true;
            if (prog)
                prog->report(prog->ctx, q);
        }
    }

    // The cheapest ending: the end mark alone after a full group, else a
    // closing skip first.
    unsigned best_m = 0;
    int64_t best = inf;
    for (unsigned m = 0; m < P; m++) {
        int64_t c = cost[n & 7][m];
        if (c < inf && c + ending<P>(m) < best) {
            best = c + ending<P>(m);
            best_m = m;
        }
    }
    if (n > ps->base)
        emit_to(ps, n, best_m);
    return true;
}

template <int P>
bool parse(const uint8_t* src, size_t n, stream_writer* w, finder* f, const enc_progress* prog)
{
    parser<P>* ps = new (std::nothrow) parser<P>();
    if (!ps)
        return false;
    ps->src = src;
    ps->n = n;
    ps->w = w;
    ps->cap = commit_every + 2 * MAX_RUN;
    ps->how = static_cast<uint16_t*>(malloc(ps->cap * P * sizeof(uint16_t)));
    ps->dist = static_cast<uint16_t*>(malloc(ps->cap * sizeof(uint16_t)));
    ps->trail = static_cast<uint32_t*>(malloc(ps->cap * P * sizeof(uint32_t)));
    bool ok = ps->how && ps->dist && ps->trail && run_parse(ps, f, prog);
    free(ps->how);
    free(ps->dist);
    free(ps->trail);
    delete ps;
    return ok;
}

}  // namespace

bool enc_optimal(const uint8_t* src, size_t n, stream_writer* w, const opt_params* par,
                 const enc_progress* prog)
{
    finder f = {};
    bool ok = mf_init(&f, src, n, par);
    if (ok)
        ok = par->exact ? parse<4>(src, n, w, &f, prog) : parse<1>(src, n, w, &f, prog);
    mf_free(&f);
    return ok;
}
