// Levels 2 to 9: the cheapest parse for the matches found.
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
// Level 9 (exact_parse) runs this with the longest matches there are, so
// its stream is the smallest the format can express for the input. Levels 2
// to 8 (lean_parse) leave the phase out: each command costs a quarter byte
// for its code, which misses the true size by under two bytes a stream; and
// a run is the best one open rather than the best within 255 bytes. That is
// a quarter of the work.
//
// Memory stays small: every 32 KiB the paths to all nodes that later
// commands can start from are traced back to their last common node, and the
// commands up to it are written out. The result is still the optimum, but
// for the rare cut described at max_open.
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/enc_internal.h"
#include "codec/enc_match.h"

namespace {

constexpr int64_t inf = int64_t(1) << 40;   // unreachable: above any real cost
constexpr size_t commit_every = 32768;
// Past this many undecided positions the cheapest node at hand is taken as
// decided. Paths that run side by side without meeting, as through a long
// run of one byte value, cause it; each time costs at most a command.
constexpr size_t max_open = size_t(1) << 22;

// The next commit: when much is undecided, later, so that tracing back
// stays O(1) a position.
inline size_t next_commit_at(size_t q, size_t base)
{
    size_t open = q - base;
    return q + (open / 2 > commit_every ? open / 2 : commit_every);
}

// How a node was reached: 0 not at all, 1 a literal, 2..255 a run of that
// length, MATCH + len a back-reference of len bytes.
constexpr uint16_t MATCH = 256;

// The decided part of the parse and the nodes after it, P per position.
template <int P>
struct path {
    const uint8_t* src;
    stream_writer* w;
    size_t base;       // the root: the last node written out
    unsigned base_m;
    uint16_t* how;     // from base on
    uint16_t* dist;    // distance of the match at each position, from base on
    uint32_t* trail;   // the commands of one traced path, last first
    uint8_t* mark;     // nodes on the paths being traced, a bit per phase
    size_t cap;        // positions the arrays hold
};

template <int P>
bool path_init(path<P>* ps, const uint8_t* src, stream_writer* w)
{
    ps->src = src;
    ps->w = w;
    ps->base = 0;
    ps->base_m = 0;
    ps->cap = commit_every + 2 * MAX_RUN;
    ps->how = static_cast<uint16_t*>(malloc(ps->cap * P * sizeof(uint16_t)));
    ps->dist = static_cast<uint16_t*>(malloc(ps->cap * sizeof(uint16_t)));
    ps->trail = static_cast<uint32_t*>(malloc(ps->cap * sizeof(uint32_t)));
    ps->mark = static_cast<uint8_t*>(calloc(ps->cap, 1));
    return ps->how && ps->dist && ps->trail && ps->mark;
}

template <int P>
void path_free(path<P>* ps)
{
    free(ps->how);
    free(ps->dist);
    free(ps->trail);
    free(ps->mark);
}

// Room for the nodes up to q.
template <int P>
bool path_reserve(path<P>* ps, size_t q)
{
    if (q - ps->base + 1 < ps->cap)
        return true;
    size_t cap = ps->cap;
    while (q - ps->base + 1 >= cap)
        cap *= 2;
    uint16_t* how = static_cast<uint16_t*>(realloc(ps->how, cap * P * sizeof(uint16_t)));
    if (how)
        ps->how = how;
    uint16_t* dist = static_cast<uint16_t*>(realloc(ps->dist, cap * sizeof(uint16_t)));
    if (dist)
        ps->dist = dist;
    uint32_t* trail = static_cast<uint32_t*>(realloc(ps->trail, cap * sizeof(uint32_t)));
    if (trail)
        ps->trail = trail;
    uint8_t* mark = static_cast<uint8_t*>(realloc(ps->mark, cap));
    if (mark) {
        memset(mark + ps->cap, 0, cap - ps->cap);
        ps->mark = mark;
    }
    if (!how || !dist || !trail || !mark)
        return false;
    ps->cap = cap;
    return true;
}

template <int P>
inline uint16_t& how_at(path<P>* ps, size_t q, unsigned m)
{
    return ps->how[(q - ps->base) * P + m];
}

// The node before (q, m) on its cheapest path.
template <int P>
inline void step_back(path<P>* ps, size_t* q, unsigned* m)
{
    uint16_t h = how_at(ps, *q, *m);
    *q -= h >= MATCH ? h - MATCH : h;
    *m = (*m + P - 1) % P;
}

// Writes the commands from the root to (q, m), which lies on a path from
// it, and makes (q, m) the new root; the nodes up to last are kept.
template <int P>
void emit_to(path<P>* ps, size_t q, unsigned m, size_t last)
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
    size_t keep = last + 1 - q;
    memmove(ps->how, ps->how + shift * P, keep * P * sizeof(uint16_t));
    memmove(ps->dist, ps->dist + shift, keep * sizeof(uint16_t));
    ps->base = q;
    ps->base_m = root_m;
    for (unsigned k = 0; k < P; k++)   // the root is the only node at base now
        if (k != root_m)
            ps->how[k] = 0;
}

// Later commands start from nodes of lo .. q; what their paths share, up to
// their last common node, is decided and written out. The paths are walked
// back together, highest position first, until one node is left: each
// position once.
template <int P>
void commit(path<P>* ps, size_t lo, size_t q)
{
    size_t base = ps->base;
    uint8_t* mark = ps->mark;
    unsigned alive = 0;
    for (size_t f = lo > base ? lo : base; f <= q; f++) {
        for (unsigned m = 0; m < P; m++) {
            bool root = f == base && m == ps->base_m;
            if (root || (f > base && how_at(ps, f, m) != 0)) {
                mark[f - base] = uint8_t(mark[f - base] | 1u << m);
                alive++;
            }
        }
    }
    for (size_t x = q;; x--) {
        unsigned bits = mark[x - base];
        mark[x - base] = 0;
        for (unsigned m = 0; m < P; m++) {
            if (!(bits >> m & 1))
                continue;
            if (alive == 1) {
                if (x > base)
                    emit_to(ps, x, m, q);
                return;
            }
            size_t px = x;
            unsigned pm = m;
            step_back(ps, &px, &pm);
            alive--;
            if (!(mark[px - base] >> pm & 1)) {
                mark[px - base] = uint8_t(mark[px - base] | 1u << pm);
                alive++;
            }
        }
    }
}

// Room for the nodes up to the next commit, and progress so far.
template <int P>
bool after_commit(path<P>* ps, size_t q, const enc_progress* prog, size_t* next_commit)
{
    *next_commit = next_commit_at(q, ps->base);
    if (prog)
        prog->report(prog->ctx, q);
    return path_reserve(ps, *next_commit);
}

// len(p), 0 for none; its distance goes into the path.
template <bool TREE, int P>
inline size_t find_at(finder* f, path<P>* ps, size_t p, size_t n, size_t* prev_len, size_t* d)
{
    size_t len = 0;
    if (p + MIN_MATCH <= n) {
        len = match_at<TREE>(f, p, *prev_len > MIN_MATCH ? *prev_len - 1 : 0, d);
        if (len < MIN_MATCH)
            len = 0;
    }
    ps->dist[p - ps->base] = uint16_t(*d);
    *prev_len = len;
    return len;
}

// A monotonic queue over a ring of N entries: values increase from front to
// back, and of equal values the older (the longer run or match) stays in
// front. The indices live in the parse loop.
template <unsigned N>
struct mqueue {
    int64_t value[N];
    uint32_t pos[N];
    uint32_t end[N];   // matches: the last q the match from pos reaches
};

// ------------------------------------------------------------ level 9

// One monotonic queue per phase of the node that a run or match starts from.
struct exact_queues {
    mqueue<256> runs[4];
    mqueue<64> matches[4];
};

template <bool TREE>
bool exact_parse(path<4>* ps, finder* f, size_t n, const enc_progress* prog)
{
    exact_queues* eq = new (std::nothrow) exact_queues;
    if (!eq)
        return false;
    int64_t cost[8][4];       // node costs of the last eight positions, in bytes
    size_t len_at[8] = {0};   // len(p) of the last eight positions
    unsigned rf[4] = {}, rb[4] = {}, mf[4] = {}, mb[4] = {};   // queue front, back
    size_t prev_len = 0, d = 0;
    size_t next_commit = commit_every;
    for (auto& c : cost)
        for (int64_t& v : c)
            v = inf;
    cost[0][0] = 0;

    bool ok = path_reserve(ps, next_commit);
    uint16_t* how = ps->how;
    size_t base = ps->base;
    for (size_t q = 1; q <= n && ok; q++) {
        len_at[(q - 1) & 7] = find_at<TREE>(f, ps, q - 1, n, &prev_len, &d);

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
        uint16_t* hq = how + (q - base) * 4;

        for (unsigned from = 0; from < 4; from++) {
            int64_t flag = from == 0;
            // Open the windows that reach q, close those that no longer do.
            mqueue<256>& r = eq->runs[from];
            unsigned f0 = rf[from], b0 = rb[from];
            if (run_opens && at_run[from] < inf) {
                int64_t v = at_run[from] - int64_t(run_from);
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

            mqueue<64>& mq = eq->matches[from];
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
            int64_t best = prev[from] + 1 + flag;
            uint16_t h = 1;
            int64_t run = f0 != b0 ? r.value[f0 % 256] + int64_t(q) + 1 + flag : inf;
            bool by_run = run <= best;
            best = by_run ? run : best;
            h = by_run ? uint16_t(q - r.pos[f0 % 256]) : h;
            int64_t match = f1 != b1 ? mq.value[f1 % 64] + 2 + flag : inf;
            bool by_match = match <= best;
            best = by_match ? match : best;
            h = by_match ? uint16_t(MATCH + (q - mq.pos[f1 % 64])) : h;
            unsigned m = (from + 1) & 3;
            cur[m] = best < inf ? best : inf;
            hq[m] = best < inf ? h : 0;
        }

        if (q >= next_commit) {
            commit(ps, q >= 254 ? q - 254 : 0, q);
            if (q - ps->base > max_open) {
                // Decide for the cheapest phase at q and start afresh from it.
                unsigned bm = 0;
                for (unsigned m = 1; m < 4; m++)
                    bm = cur[m] < cur[bm] ? m : bm;
                emit_to(ps, q, bm, q);
                int64_t keep = cur[bm];
                for (auto& c : cost)
                    for (int64_t& v : c)
                        v = inf;
                cur[bm] = keep;
                for (unsigned m = 0; m < 4; m++) {
                    rf[m] = rb[m];
                    mf[m] = mb[m];
                }
            }
            ok = after_commit(ps, q, prog, &next_commit);
            how = ps->how;
            base = ps->base;
        }
    }
    delete eq;
    if (!ok)
        return false;

    // The end mark alone after a full group, else a closing skip first.
    unsigned best_m = 0;
    int64_t best = inf;
    for (unsigned m = 0; m < 4; m++) {
        int64_t c = cost[n & 7][m] + (m ? 2 : 1);
        if (c < best) {
            best = c;
            best_m = m;
        }
    }
    if (n > ps->base)
        emit_to(ps, n, best_m, n);
    return true;
}

// ------------------------------------------------------------ levels 2 to 8

// Costs in quarter bytes: each command a quarter for its code.
constexpr int64_t q_literal = 5;       // the byte
constexpr int64_t q_run_start = 9;     // count byte and first byte
constexpr int64_t q_run_byte = 4;
constexpr int64_t q_match = 9;         // two operand bytes

template <bool TREE>
bool lean_parse(path<1>* ps, finder* f, size_t n, const enc_progress* prog)
{
    int64_t cost[64];          // node costs of the last 64 positions
    size_t len_at[8] = {0};
    // The match queue (see mqueue), kept local so that nothing aliases it.
    int64_t qvalue[64];
    uint32_t qpos[64], qend[64];
    unsigned qf = 0, qb = 0;
    int64_t run_cost = inf;    // the best run open at q - 1 ..
    size_t run_start = 0;      // .. and where its bytes begin
    size_t prev_len = 0, d = 0;
    size_t next_commit = commit_every;
    cost[0] = 0;

    bool ok = path_reserve(ps, next_commit);
    uint16_t* how = ps->how;
    size_t base = ps->base;
    for (size_t q = 1; q <= n && ok; q++) {
        len_at[(q - 1) & 7] = find_at<TREE>(f, ps, q - 1, n, &prev_len, &d);

        if (q >= MIN_MATCH && len_at[(q - MIN_MATCH) & 7]) {
            size_t s = q - MIN_MATCH;
            int64_t v = cost[s & 63];
            while (qb != qf && qvalue[(qb - 1) % 64] > v)
                qb--;
            qvalue[qb % 64] = v;
            qpos[qb % 64] = uint32_t(s);
            qend[qb % 64] = uint32_t(s + len_at[s & 7]);
            qb++;
        }
        while (qf != qb && qend[qf % 64] < q)
            qf++;

        // The open run takes byte q - 1, or a new one starts with it.
        int64_t prev = cost[(q - 1) & 63];
        int64_t fresh = prev + q_run_start;
        int64_t more = run_cost + q_run_byte + (q - run_start > MAX_RUN ? inf : 0);
        bool restart = fresh < more;
        run_cost = restart ? fresh : more;
        run_start = restart ? q - 1 : run_start;

        // On ties a match, then a run, as fewer commands decode faster. A run
        // of one byte is never cheaper than the literal.
        int64_t best = prev + q_literal;
        uint16_t h = 1;
        bool by_run = run_cost <= best;
        best = by_run ? run_cost : best;
        h = by_run ? uint16_t(q - run_start) : h;
        int64_t match = qf != qb ? qvalue[qf % 64] + q_match : inf;
        bool by_match = match <= best;
        best = by_match ? match : best;
        h = by_match ? uint16_t(MATCH + (q - qpos[qf % 64])) : h;
        cost[q & 63] = best;
        how[q - base] = h;

        if (q >= next_commit) {
            // Later commands start from the open run's start or a match
            // start in the queue, at most 35 back.
            size_t lo = q >= MAX_MATCH ? q - MAX_MATCH : 0;
            commit(ps, run_start < lo ? run_start : lo, q);
            if (q - ps->base > max_open) {
                // Decide for q and start afresh from it.
                emit_to(ps, q, 0, q);
                for (size_t k = 1; k < 64; k++)
                    cost[(q - k) & 63] = inf;
                run_cost = inf;
                qf = qb;
            }
            ok = after_commit(ps, q, prog, &next_commit);
            how = ps->how;
            base = ps->base;
        }
    }
    if (!ok)
        return false;
    if (n > ps->base)
        emit_to(ps, n, 0, n);
    return true;
}

}  // namespace

bool enc_optimal(const uint8_t* src, size_t n, stream_writer* w, const opt_params* par,
                 const enc_progress* prog)
{
    finder f = {};
    bool ok = mf_init(&f, src, n, par);
    if (ok && par->exact) {
        path<4> ps;
        ok = path_init(&ps, src, w) &&
             (par->tree ? exact_parse<true>(&ps, &f, n, prog) : exact_parse<false>(&ps, &f, n, prog));
        path_free(&ps);
    } else if (ok) {
        path<1> ps;
        ok = path_init(&ps, src, w) &&
             (par->tree ? lean_parse<true>(&ps, &f, n, prog) : lean_parse<false>(&ps, &f, n, prog));
        path_free(&ps);
    }
    mf_free(&f);
    return ok;
}
