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
// plus 1 for the flag byte when m - 1 is 0, and at the end of the stream 1
// byte (the end mark) if m is 0, else 2 (a skip over nothing closes the
// group first); a segment that another follows ends with 0 or 1 byte.
//
// Runs and matches are sliding-window minimums. For runs the cost is
// cost(s) - s + q + 1, so the window [q - 255, q - 2] keeps the least
// cost(s) - s. For matches p + len(p) never decreases with p (a match at p
// of length L gives one of L - 1 at p + 1), so the p that reach q form a
// window too. Each window is a monotonic queue: O(1) per position.
//
// Of equal ways into a node the parse takes a literal unless a match or a
// run is cheaper, a match before a run, and of equal runs or matches the
// one that starts last. The size is the same whichever is taken; these put
// what a path needs to fit its phase or its length at its end, so that the
// paths to nearby nodes share their beginnings and can be written out
// early (the other way round they ran side by side for megabytes).
//
// Level 9 (exact) runs this with the longest matches there are, so its
// stream is the smallest the format can express for its span. Levels 2 to 8
// (lean) leave the phase out: each command costs a quarter byte for its
// code, which misses the true size by under two bytes a stream; and a run
// is the best one open rather than the best within 255 bytes. That is a
// quarter of the work.
//
// Memory stays bounded. At each commit the paths to all nodes that later
// commands can start from are traced back to their last common node, and
// the commands up to it are written out. Where the paths do not meet for
// long (through a run of one byte value those of the four phases never
// do), the choices of the oldest blocks are dropped; what is kept of them
// is a checkpoint of the parse's state at the start of every block. Once
// the path through them is known (the paths met further on, or the span
// ended), the dropped blocks are computed again from their checkpoints,
// last block first, and each block's commands are written backwards
// straight to their place: a level-9 node's cost is its offset in the
// stream, and a lean node carries its offset and phase along. A block
// comes out as it did the first time, since the finder filled afresh from
// the 2048 positions before it holds what matters of the old one (see
// enc_match.h) and the checkpoint is the rest: so the stream is the same
// whatever the limits. What the finder found in a dropped block is kept
// too, while memory allows, so that computing it again is the parse alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/enc_internal.h"
#include "codec/enc_chains.h"
#include "codec/enc_tree.h"

namespace {

constexpr int64_t inf = int64_t(1) << 40;   // unreachable: above any real cost
constexpr size_t commit_every = 32768;
// Distances kept before the first position of held choices: a match that
// ends after it starts at most 35 bytes before it.
constexpr size_t DIST_MARGIN = 64;

// How a node was reached: 0 not at all, 1 a literal, 2..255 a run of that
// length, MATCH + len a back-reference of len bytes.
constexpr uint16_t MATCH = 256;

inline size_t how_len(uint16_t h)
{
    return h >= MATCH ? size_t(h - MATCH) : size_t(h);
}

inline size_t min_size(size_t a, size_t b)
{
    return a < b ? a : b;
}

// The two finders behind the parse, over src[0 .. n) with n the span's
// end: each position is entered once, in order, by match_at, or by
// mf_prime for the window before the span or before a checkpoint.
struct chain_finder {
    hash_chains t;
    const uint8_t* src;
    size_t n;
    int depth;     // candidates tried per position
    size_t nice;   // a carried match this long leaves only the newest to try
};

struct tree_finder {
    match_tree t;
    const uint8_t* src;
    size_t n;
};

// False when memory runs out; mf_free is due either way.
inline bool mf_init(chain_finder* f, const uint8_t* src, size_t n, const enc_params* par)
{
    f->src = src;
    f->n = n;
    f->depth = par->depth;
    f->nice = par->nice;
    if (!chains_alloc(&f->t))
        return false;
    chains_reset(&f->t);
    return true;
}

inline bool mf_init(tree_finder* f, const uint8_t* src, size_t n, const enc_params*)
{
    f->src = src;
    f->n = n;
    if (!tree_alloc(&f->t))
        return false;
    tree_reset(&f->t);
    return true;
}

inline void mf_free(chain_finder* f)
{
    chains_free(&f->t);
}

inline void mf_free(tree_finder* f)
{
    tree_free(&f->t);
}

inline void mf_reset(chain_finder* f)
{
    chains_reset(&f->t);
}

inline void mf_reset(tree_finder* f)
{
    tree_reset(&f->t);
}

// len(p) and its distance. carry is the match from p - 1 one byte shorter,
// at the same distance (*dist holds it): a lower bound. Once it reaches
// nice, the chains look only at the newest candidate: inside a long match
// a longer one is rare.
inline size_t match_at(chain_finder* f, size_t p, size_t carry, size_t* dist)
{
    return chains_find(&f->t, f->src, p, mf_limit(p, f->n), carry, dist,
                       carry >= f->nice ? 1 : f->depth);
}

inline size_t match_at(tree_finder* f, size_t p, size_t carry, size_t* dist)
{
    size_t tree_dist = 0;
    size_t len = tree_find(&f->t, f->src, f->n, p, mf_limit(p, f->n), &tree_dist);
    if (len <= carry)
        return carry;
    *dist = tree_dist;
    return len;
}

// Enters p as match_at would, without using what it finds.
inline void mf_enter(chain_finder* f, size_t p)
{
    chains_insert(&f->t, f->src, p, mf_limit(p, f->n));
}

inline void mf_enter(tree_finder* f, size_t p)
{
    size_t unused;
    tree_find(&f->t, f->src, f->n, p, mf_limit(p, f->n), &unused);
}

// Enters the positions from .. to - 1: the window before a span, or before
// a checkpoint.
template <class F>
inline void mf_prime(F* f, size_t from, size_t to)
{
    for (size_t p = from; p < to && p + QVZLZ_MIN_MATCH <= f->n; p++)
        mf_enter(f, p);
}

// len(p), 0 for none; its distance is left in *dist.
template <class F>
inline size_t find_len(F* f, size_t p, size_t* prev_len, size_t* dist)
{
    size_t len = 0;
    if (p + QVZLZ_MIN_MATCH <= f->n) {
        len = match_at(f, p, *prev_len > QVZLZ_MIN_MATCH ? *prev_len - 1 : 0, dist);
        if (len < QVZLZ_MIN_MATCH)
            len = 0;
    }
    *prev_len = len;
    return len;
}

inline void put(uint8_t** p, const void* v, size_t n)
{
    memcpy(*p, v, n);
    *p += n;
}

inline void get(const uint8_t** p, void* v, size_t n)
{
    memcpy(v, *p, n);
    *p += n;
}

// A sliding-window minimum: a monotonic queue of at most N entries (a power
// of two), costs increasing from front to back. An entry no cheaper than a
// newer one is dropped as it comes, since it can never be the front again;
// so of equal costs the newest stays, the one that starts last.
template <class E, unsigned N>
struct min_queue {
    unsigned head, tail;   // the front, and one past the back; they wrap
    E at[N];

    void clear()
    {
        head = tail = 0;
    }

    void push(const E& e)
    {
        while (tail != head && at[(tail - 1) % N].cost >= e.cost)
            tail--;
        at[tail % N] = e;
        tail++;
    }

    // Drops from the front what no longer reaches q.
    void expire(size_t q)
    {
        while (head != tail && at[head % N].gone(q))
            head++;
    }

    // The cheapest entry; null when there is none.
    const E* front() const
    {
        return head != tail ? &at[head % N] : nullptr;
    }

    // A checkpoint holds only what is queued: the count, then the entries.
    size_t snap_size() const
    {
        return sizeof(unsigned) + (tail - head) * E::snap_bytes;
    }

    void save(uint8_t** p) const
    {
        unsigned n = tail - head;
        put(p, &n, sizeof n);
        for (unsigned k = head; k != tail; k++)
            at[k % N].save(p);
    }

    void load(const uint8_t** p)
    {
        get(p, &tail, sizeof tail);
        head = 0;
        for (unsigned k = 0; k < tail; k++)
            at[k].load(p);
    }
};

// A run that may start at start: into q it costs cost + q + 1.
struct run_entry {
    int64_t cost;     // cost(start) - start
    uint32_t start;

    static constexpr size_t snap_bytes = sizeof(int64_t) + sizeof(uint32_t);
    bool gone(size_t q) const
    {
        return size_t(start) + QVZLZ_MAX_RUN < q;
    }
    void save(uint8_t** p) const
    {
        put(p, &cost, sizeof cost);
        put(p, &start, sizeof start);
    }
    void load(const uint8_t** p)
    {
        get(p, &cost, sizeof cost);
        get(p, &start, sizeof start);
    }
};

// A match that may start at from, of any length up to end - from.
struct match_entry {
    int64_t cost;     // cost(from)
    uint32_t from;
    uint32_t end;     // the last position it reaches

    static constexpr size_t snap_bytes = sizeof(int64_t) + 2 * sizeof(uint32_t);
    bool gone(size_t q) const
    {
        return end < q;
    }
    void save(uint8_t** p) const
    {
        put(p, &cost, sizeof cost);
        put(p, &from, sizeof from);
        put(p, &end, sizeof end);
    }
    void load(const uint8_t** p)
    {
        get(p, &cost, sizeof cost);
        get(p, &from, sizeof from);
        get(p, &end, sizeof end);
    }
};

// ------------------------------------------------------------ level 9

// What the parse carries from one position to the next. The queues are
// per phase of the node that a run or match starts from.
struct exact_dp {
    static constexpr unsigned P = 4;
    size_t lo;
    int64_t cost[8][4];             // node costs of the last eight positions, in bytes
    size_t len_at[8];               // len(p) of the last eight positions
    size_t prev_len, prev_dist;     // the finder's carried match
    min_queue<run_entry, 256> runs[4];
    min_queue<match_entry, 64> matches[4];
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
    s->prev_len = s->prev_dist = 0;
    for (unsigned m = 0; m < 4; m++) {
        s->runs[m].clear();
        s->matches[m].clear();
    }
}

// The first position a command into q + 1 or later may start from.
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

size_t dp_snap_size(const exact_dp* s)
{
    size_t n = sizeof s->cost + sizeof s->len_at + 2 * sizeof(size_t);
    for (unsigned m = 0; m < 4; m++)
        n += s->runs[m].snap_size() + s->matches[m].snap_size();
    return n;
}

void dp_save(const exact_dp* s, uint8_t* p)
{
    put(&p, s->cost, sizeof s->cost);
    put(&p, s->len_at, sizeof s->len_at);
    put(&p, &s->prev_len, sizeof s->prev_len);
    put(&p, &s->prev_dist, sizeof s->prev_dist);
    for (unsigned m = 0; m < 4; m++) {
        s->runs[m].save(&p);
        s->matches[m].save(&p);
    }
}

void dp_load(exact_dp* s, const uint8_t* p)
{
    get(&p, s->cost, sizeof s->cost);
    get(&p, s->len_at, sizeof s->len_at);
    get(&p, &s->prev_len, sizeof s->prev_len);
    get(&p, &s->prev_dist, sizeof s->prev_dist);
    for (unsigned m = 0; m < 4; m++) {
        s->runs[m].load(&p);
        s->matches[m].load(&p);
    }
}

// ------------------------------------------------------------ levels 2 to 8

// Costs in quarter bytes: each command a quarter for its code.
constexpr int64_t q_literal = 5;       // the byte
constexpr int64_t q_run_start = 9;     // count byte and first byte
constexpr int64_t q_run_byte = 4;
constexpr int64_t q_match = 9;         // two operand bytes

// One node per position. The match queue is as level 9's; of runs only the
// best one open is kept. The phase is not part of a node, so each node also
// carries where its path puts it in the stream: offset * 4 + phase.
struct lean_match : match_entry {
    uint64_t out;     // where from is in the stream

    static constexpr size_t snap_bytes = match_entry::snap_bytes + sizeof(uint64_t);
    void save(uint8_t** p) const
    {
        match_entry::save(p);
        put(p, &out, sizeof out);
    }
    void load(const uint8_t** p)
    {
        match_entry::load(p);
        get(p, &out, sizeof out);
    }
};

struct lean_dp {
    static constexpr unsigned P = 1;
    size_t lo;
    int64_t cost[64];      // node costs of the last 64 positions ..
    uint64_t out[64];      // .. and where they are in the stream
    size_t len_at[8];
    size_t prev_len, prev_dist;
    int64_t run_cost;      // the best run open at q ..
    size_t run_start;      // .. where its bytes begin ..
    uint64_t run_out;      // .. and the stream position there
    min_queue<lean_match, 64> matches;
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
    s->prev_len = s->prev_dist = 0;
    s->run_cost = inf;
    s->run_start = lo;
    s->run_out = 0;
    s->matches.clear();
}

// Later commands start from the open run's start or a match start in the
// queue, at most 35 back.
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

size_t dp_snap_size(const lean_dp* s)
{
    return sizeof s->cost + sizeof s->out + sizeof s->len_at + 3 * sizeof(size_t) +
           sizeof(int64_t) + sizeof(uint64_t) + s->matches.snap_size();
}

void dp_save(const lean_dp* s, uint8_t* p)
{
    put(&p, s->cost, sizeof s->cost);
    put(&p, s->out, sizeof s->out);
    put(&p, s->len_at, sizeof s->len_at);
    put(&p, &s->prev_len, sizeof s->prev_len);
    put(&p, &s->prev_dist, sizeof s->prev_dist);
    put(&p, &s->run_cost, sizeof s->run_cost);
    put(&p, &s->run_start, sizeof s->run_start);
    put(&p, &s->run_out, sizeof s->run_out);
    s->matches.save(&p);
}

void dp_load(lean_dp* s, const uint8_t* p)
{
    get(&p, s->cost, sizeof s->cost);
    get(&p, s->out, sizeof s->out);
    get(&p, s->len_at, sizeof s->len_at);
    get(&p, &s->prev_len, sizeof s->prev_len);
    get(&p, &s->prev_dist, sizeof s->prev_dist);
    get(&p, &s->run_cost, sizeof s->run_cost);
    get(&p, &s->run_start, sizeof s->run_start);
    get(&p, &s->run_out, sizeof s->run_out);
    s->matches.load(&p);
}

// ------------------------------------------------------------ the parse

// Choices of a stretch of positions: P per position from base + 1 on, and
// the distance found at each position from base - DIST_MARGIN on.
template <unsigned P>
struct choices {
    uint16_t* how;
    uint16_t* dist;
    size_t base;
};

// Finds len(q - 1), keeps it and its distance in *found and *dist, and
// computes the nodes at q, their choices into how.
template <class DP, class F>
inline void step(DP* s, F* f, size_t q, uint16_t* how, uint16_t* dist, uint8_t* found)
{
    size_t len = find_len(f, q - 1, &s->prev_len, &s->prev_dist);
    *dist = uint16_t(s->prev_dist);
    *found = uint8_t(len);
    dp_step(s, q, len, how);
}

template <unsigned P>
inline uint16_t how_at(const choices<P>& c, size_t q, unsigned m)
{
    return c.how[(q - c.base) * P + m];
}

template <unsigned P>
inline size_t dist_at(const choices<P>& c, size_t p)
{
    return c.dist[p + DIST_MARGIN - c.base];
}

// The node before (q, m) on its cheapest path.
template <unsigned P>
inline void step_back(const choices<P>& c, size_t* q, unsigned* m)
{
    *q -= how_len(how_at(c, *q, *m));
    *m = (*m + P - 1) % P;
}

template <class DP, class F>
struct parser {
    static constexpr unsigned P = DP::P;
    const uint8_t* src;
    size_t lo, hi;          // the span
    bool last;              // the stream ends with it
    size_t block, keep;
    stream_writer* w;
    uint8_t* out0;          // the span's first output byte
    const enc_progress* prog;
    F finder;
    const enc_params* par;
    DP* dp;
    // Held choices: positions keep_lo + 1 .. q (choices.base is keep_lo),
    // and the lengths found, indexed as the distances.
    choices<P> held;
    uint8_t* found;
    size_t cap;             // positions held at most, plus one
    uint8_t* mark;          // nodes on the paths being traced, a bit per phase
    uint32_t* trail;        // the commands of one traced path, last first
    // A dropped block computed again; made when first needed.
    F again_finder;
    bool again_made;
    DP* again_dp;
    choices<P> again;
    // The last node written out, and whether choices after it were dropped.
    size_t root;
    unsigned root_m;
    bool dropped;
    // Checkpoints: the state at lo + j * block, for j from snap0 on; and for
    // a dropped block, while memory allows, what the finder found at each
    // of its positions (block lengths, then block distances), so that
    // computing it again is the parse alone.
    uint8_t** snap;
    uint8_t** memo;
    size_t snap0, nsnap, snapcap;
    // Checkpoints and those take at most budget bytes together: a
    // checkpoint is always made, what the finder found only within it.
    size_t budget, used;
};

template <class DP, class F>
void parser_free(parser<DP, F>* ps)
{
    mf_free(&ps->finder);
    if (ps->again_made)
        mf_free(&ps->again_finder);
    free(ps->dp);
    free(ps->again_dp);
    free(ps->held.how);
    free(ps->held.dist);
    free(ps->found);
    free(ps->again.how);
    free(ps->again.dist);
    free(ps->mark);
    free(ps->trail);
    for (size_t k = 0; k < ps->nsnap; k++) {
        free(ps->snap[k]);
        free(ps->memo[k]);
    }
    free(ps->snap);
    free(ps->memo);
}

template <class DP, class F>
bool parser_init(parser<DP, F>* ps, const uint8_t* src, size_t lo, size_t hi, bool last,
                 stream_writer* w, const enc_params* par, const opt_limits* lim,
                 const enc_progress* prog)
{
    constexpr unsigned P = DP::P;
    memset(ps, 0, sizeof *ps);
    ps->src = src;
    ps->lo = lo;
    ps->hi = hi;
    ps->last = last;
    ps->block = lim->block < 256 ? 256 : lim->block;
    ps->keep = lim->keep < 2 * ps->block ? 2 * ps->block : lim->keep;
    ps->budget = lim->memo;
    ps->w = w;
    ps->out0 = w->p;
    ps->prog = prog;
    ps->par = par;
    ps->root = ps->held.base = lo;
    ps->cap = min_size(ps->keep, hi - lo) + 2;
    bool ok = mf_init(&ps->finder, src, hi, par);
    ps->dp = static_cast<DP*>(malloc(sizeof(DP)));
    ps->held.how = static_cast<uint16_t*>(malloc(ps->cap * P * sizeof(uint16_t)));
    ps->held.dist = static_cast<uint16_t*>(calloc(ps->cap + DIST_MARGIN, sizeof(uint16_t)));
    ps->found = static_cast<uint8_t*>(calloc(ps->cap + DIST_MARGIN, 1));
    ps->mark = static_cast<uint8_t*>(calloc(ps->cap, 1));
    ps->trail =
        static_cast<uint32_t*>(malloc((ps->cap + QVZLZ_MAX_RUN + 1) * sizeof(uint32_t)));
    if (!ok || !ps->dp || !ps->held.how || !ps->held.dist || !ps->found || !ps->mark ||
        !ps->trail)
        return false;
    mf_prime(&ps->finder, lo > QVZLZ_WINDOW ? lo - QVZLZ_WINDOW : 0, lo);
    dp_start(ps->dp, lo);
    return true;
}

// Saves the state at q, the start of block (q - lo) / block.
template <class DP, class F>
bool save_checkpoint(parser<DP, F>* ps, size_t q)
{
    if (ps->nsnap == ps->snapcap) {
        size_t cap = ps->snapcap ? 2 * ps->snapcap : 16;
        uint8_t** snap = static_cast<uint8_t**>(realloc(ps->snap, cap * sizeof *snap));
        if (snap)
            ps->snap = snap;
        uint8_t** memo = static_cast<uint8_t**>(realloc(ps->memo, cap * sizeof *memo));
        if (memo)
            ps->memo = memo;
        if (!snap || !memo)
            return false;
        ps->snapcap = cap;
    }
    // Its size, the state, and the distances found just before q, for
    // matches that end after it.
    size_t n = dp_snap_size(ps->dp);
    size_t size = sizeof size + n + DIST_MARGIN * sizeof(uint16_t);
    uint8_t* s = static_cast<uint8_t*>(malloc(size));
    if (!s)
        return false;
    memcpy(s, &size, sizeof size);
    dp_save(ps->dp, s + sizeof size);
    memcpy(s + sizeof size + n, &ps->held.dist[q - ps->held.base],
           DIST_MARGIN * sizeof(uint16_t));
    ps->used += size;
    ps->snap[ps->nsnap] = s;
    ps->memo[ps->nsnap++] = nullptr;
    return true;
}

// Computes the choices of block j again from its checkpoint, up to
// position upto; with off, also where node (upto, end_m) is in the stream.
template <class DP, class F>
bool recompute(parser<DP, F>* ps, size_t j, size_t upto, unsigned end_m, size_t* off,
               unsigned* phase)
{
    constexpr unsigned P = DP::P;
    if (!ps->again_made) {
        ps->again_dp = static_cast<DP*>(malloc(sizeof(DP)));
        ps->again.how = static_cast<uint16_t*>(malloc((ps->block + 1) * P * sizeof(uint16_t)));
        ps->again.dist =
            static_cast<uint16_t*>(malloc((ps->block + DIST_MARGIN) * sizeof(uint16_t)));
        if (!ps->again_dp || !ps->again.how || !ps->again.dist ||
            !mf_init(&ps->again_finder, ps->src, ps->hi, ps->par)) {
            mf_free(&ps->again_finder);
            ps->again_finder = F{};
            return false;
        }
        ps->again_made = true;
    }
    size_t start = ps->lo + j * ps->block;
    const uint8_t* snap = ps->snap[j - ps->snap0] + sizeof(size_t);
    dp_load(ps->again_dp, snap);
    ps->again_dp->lo = ps->lo;
    memcpy(ps->again.dist, snap + dp_snap_size(ps->again_dp), DIST_MARGIN * sizeof(uint16_t));
    ps->again.base = start;
    uint16_t* how = ps->again.how;
    uint16_t* dist = ps->again.dist;
    if (const uint8_t* memo = ps->memo[j - ps->snap0]) {
        const uint8_t* lens = memo;
        const uint8_t* dists = memo + ps->block;
        for (size_t q = start + 1; q <= upto; q++) {
            size_t k = q - 1 - start;
            memcpy(&dist[k + DIST_MARGIN], dists + 2 * k, sizeof(uint16_t));
            dp_step(ps->again_dp, q, lens[k], how + (q - start) * P);
        }
    } else {
        // The window before start, as far as the span's own window reaches.
        mf_reset(&ps->again_finder);
        size_t win = ps->lo > QVZLZ_WINDOW ? ps->lo - QVZLZ_WINDOW : 0;
        size_t from = start > win + QVZLZ_WINDOW ? start - QVZLZ_WINDOW : win;
        mf_prime(&ps->again_finder, from, start);
        uint8_t len;
        for (size_t q = start + 1; q <= upto; q++)
            step(ps->again_dp, &ps->again_finder, q, how + (q - start) * P,
                 dist + (q - 1 + DIST_MARGIN - start), &len);
    }
    if (off)
        dp_where(ps->again_dp, upto, end_m, off, phase);
    return true;
}

// Writes, in order, the commands of the path into node (to_q, to_m) from
// its node at from_q.
template <class DP, class F>
void emit(parser<DP, F>* ps, const choices<DP::P>& c, size_t from_q, size_t to_q,
          unsigned to_m)
{
    constexpr unsigned P = DP::P;
    size_t count = 0;
    size_t q = to_q;
    unsigned m = to_m;
    while (q > from_q) {
        ps->trail[count++] = uint32_t((q - c.base) * P + m);
        step_back(c, &q, &m);
    }
    stream_writer* w = ps->w;
    while (count > 0) {
        uint32_t slot = ps->trail[--count];
        size_t at = c.base + slot / P;   // where the command ends
        uint16_t h = c.how[slot];
        if (h == 1) {
            w_literal(w, ps->src[at - 1]);
        } else if (h < MATCH) {
            w_run(w, ps->src + at - h, h);
        } else {
            size_t len = h - MATCH;
            w_match(w, dist_at(c, at - len), len);
        }
    }
}

// Writes the commands from the root to node (end_q, end_m), which lies in
// dropped blocks, backwards from the node's offset in the stream, last
// block first, and leaves the writer at that node.
template <class DP, class F>
bool restore(parser<DP, F>* ps, size_t end_q, unsigned end_m)
{
    constexpr unsigned P = DP::P;
    stream_writer* w = ps->w;
    if (end_q == ps->root || w->full)
        return true;
    size_t j = (end_q - ps->lo - 1) / ps->block;
    size_t end_off = SIZE_MAX;
    unsigned end_phase = 0;
    if (!recompute(ps, j, end_q, end_m, &end_off, &end_phase))
        return false;
    uint8_t* out = ps->out0;
    if (end_off > size_t(w->end - out)) {
        w->full = true;
        w->end = w->p;
        return true;
    }
    size_t off = end_off;
    unsigned codes = 0;        // codes of the group being written, its first command not yet
    uint8_t* group = nullptr;  // flag byte of the group that the node ends in
    size_t q = end_q;
    unsigned m = end_m, phase = end_phase;
    size_t start = ps->again.base;
    while (q > ps->root) {
        if (q <= start) {
            j--;
            if (!recompute(ps, j, start, 0, nullptr, nullptr))
                return false;
            start = ps->again.base;
            continue;
        }
        uint16_t h = how_at(ps->again, q, m);
        unsigned from = (phase + 3) & 3;
        size_t len = how_len(h);
        if (h == 1) {
            out[--off] = ps->src[q - 1];
            codes |= unsigned(QVZLZ_LITERAL) << (2 * from);
        } else if (h < MATCH) {
            off -= len + 1;
            out[off] = uint8_t(len);
            memcpy(out + off + 1, ps->src + q - len, len);
            codes |= unsigned(QVZLZ_RUN) << (2 * from);
        } else {
            off -= 2;
            qvzlz_ref_put(out + off, dist_at(ps->again, q - len), len);
            codes |= unsigned(QVZLZ_REF) << (2 * from);
        }
        if (from == 0) {
            out[--off] = uint8_t(codes);
            codes = 0;
            if (!group)
                group = out + off;
        }
        q -= len;
        m = (m + P - 1) % P;
        phase = from;
    }
    // The first commands share the root's open group, whose flag byte is out.
    if (codes)
        *w->flag = uint8_t(*w->flag | codes);
    w->p = out + end_off;
    w->m = end_phase;
    if (group)
        w->flag = group;
    return true;
}

// Makes new_lo the first held position (its choices are not needed).
template <class DP, class F>
void hold_from(parser<DP, F>* ps, size_t q, size_t new_lo)
{
    constexpr unsigned P = DP::P;
    size_t shift = new_lo - ps->held.base;
    size_t n = q - new_lo + 1;
    memmove(ps->held.how, ps->held.how + shift * P, n * P * sizeof(uint16_t));
    memmove(ps->held.dist, ps->held.dist + shift, (n + DIST_MARGIN) * sizeof(uint16_t));
    memmove(ps->found, ps->found + shift, n + DIST_MARGIN);
    ps->held.base = new_lo;
}

// Writes out the path up to node (meet_q, meet_m), which every later path
// goes through, and makes it the root.
template <class DP, class F>
bool advance(parser<DP, F>* ps, size_t q, size_t meet_q, unsigned meet_m)
{
    if (meet_q == ps->root)
        return true;
    size_t end_q = ps->root;
    unsigned end_m = ps->root_m;
    if (ps->dropped) {
        // Where the path leaves the held choices.
        end_q = meet_q;
        end_m = meet_m;
        while (end_q > ps->held.base)
            step_back(ps->held, &end_q, &end_m);
        if (!restore(ps, end_q, end_m))
            return false;
    }
    emit(ps, ps->held, end_q, meet_q, meet_m);
    ps->root = meet_q;
    ps->root_m = meet_m;
    ps->dropped = false;
    hold_from(ps, q, meet_q);
    size_t first_block = (meet_q - ps->lo) / ps->block;
    size_t gone = first_block - ps->snap0;   // checkpoints before the root's block
    for (size_t i = 0; i < gone; i++) {
        size_t size;
        memcpy(&size, ps->snap[i], sizeof size);
        ps->used -= size;
        free(ps->snap[i]);
        if (ps->memo[i]) {
            free(ps->memo[i]);
            ps->used -= 3 * ps->block;
        }
    }
    memmove(ps->snap, ps->snap + gone, (ps->nsnap - gone) * sizeof *ps->snap);
    memmove(ps->memo, ps->memo + gone, (ps->nsnap - gone) * sizeof *ps->memo);
    ps->nsnap -= gone;
    ps->snap0 = first_block;
    return true;
}

// Later commands start from nodes of dp_live(q) .. q. Traces their paths
// back together, highest position first, each position once; true with
// their last common node in (*meet_q, *meet_m) when it is held (or is the
// root).
template <class DP, class F>
bool common_node(parser<DP, F>* ps, size_t q, size_t* meet_q, unsigned* meet_m)
{
    constexpr unsigned P = DP::P;
    const choices<P>& c = ps->held;
    size_t base = c.base;
    uint8_t* mark = ps->mark;
    size_t live = dp_live(ps->dp, q);
    unsigned alive = 0;
    for (size_t x = live > base ? live : base + 1; x <= q; x++) {
        for (unsigned m = 0; m < P; m++) {
            if (how_at(c, x, m) != 0) {
                mark[x - base] = uint8_t(mark[x - base] | 1u << m);
                alive++;
            }
        }
    }
    if (!ps->dropped && ps->root >= live) {
        mark[0] = uint8_t(1u << ps->root_m);
        alive++;
    }
    bool left = false;   // a path left the held choices
    for (size_t x = q; alive > 0; x--) {
        unsigned bits = mark[x - base];
        mark[x - base] = 0;
        for (unsigned m = 0; m < P; m++) {
            if (!(bits >> m & 1))
                continue;
            if (alive == 1 && !left) {
                *meet_q = x;
                *meet_m = m;
                return true;
            }
            alive--;
            size_t back_q = x;
            unsigned back_m = m;
            step_back(c, &back_q, &back_m);
            if (back_q < base || (ps->dropped && back_q == base)) {
                left = true;
            } else if (!(mark[back_q - base] >> back_m & 1)) {
                mark[back_q - base] = uint8_t(mark[back_q - base] | 1u << back_m);
                alive++;
            }
        }
    }
    return false;
}

template <class DP, class F>
bool commit(parser<DP, F>* ps, size_t q)
{
    size_t meet_q;
    unsigned meet_m;
    if (common_node(ps, q, &meet_q, &meet_m) && !advance(ps, q, meet_q, meet_m))
        return false;
    if (q - ps->held.base > ps->keep) {
        // Drop whole blocks, holding the last keep / 2 positions or more;
        // keep what was found in those whose positions are all held.
        size_t target = q - ps->keep / 2;
        size_t cut = ps->lo + (target - ps->lo) / ps->block * ps->block;
        size_t base = ps->held.base;
        for (size_t j = (base - ps->lo) / ps->block; ps->lo + j * ps->block < cut; j++) {
            size_t from = ps->lo + j * ps->block;
            uint8_t*& memo = ps->memo[j - ps->snap0];
            if (memo || from + DIST_MARGIN < base || ps->used + 3 * ps->block > ps->budget)
                continue;
            memo = static_cast<uint8_t*>(malloc(3 * ps->block));
            if (!memo)
                return false;
            ps->used += 3 * ps->block;
            size_t at = from + DIST_MARGIN - base;
            memcpy(memo, ps->found + at, ps->block);
            memcpy(memo + ps->block, ps->held.dist + at, 2 * ps->block);
        }
        hold_from(ps, q, cut);
        ps->dropped = true;
    }
    return true;
}

template <class DP, class F>
bool parse(parser<DP, F>* ps)
{
    constexpr unsigned P = DP::P;
    if (!save_checkpoint(ps, ps->lo))
        return false;
    size_t q = ps->lo;
    size_t next_snap = ps->lo + ps->block;
    size_t next_commit = ps->lo + min_size(commit_every, ps->keep);
    while (q < ps->hi) {
        size_t stop = min_size(ps->hi, min_size(next_snap, next_commit));
        uint16_t* how = ps->held.how;
        uint16_t* dist = ps->held.dist;
        uint8_t* found = ps->found;
        size_t base = ps->held.base;
        for (size_t x = q + 1; x <= stop; x++) {
            size_t k = x - 1 + DIST_MARGIN - base;
            step(ps->dp, &ps->finder, x, how + (x - base) * P, dist + k, found + k);
        }
        q = stop;
        if (q == ps->hi)
            break;
        if (q == next_snap) {
            if (!save_checkpoint(ps, q))
                return false;
            next_snap += ps->block;
        }
        if (q == next_commit) {
            if (!commit(ps, q))
                return false;
            if (ps->w->full)
                return true;
            if (ps->prog)
                ps->prog->report(ps->prog->ctx, q - ps->lo);
            // Later when much is open, so that tracing stays O(1) a
            // position; never more than keep held.
            size_t open = q - ps->held.base;
            next_commit = q + (open / 2 > commit_every ? open / 2 : commit_every);
            next_commit = min_size(next_commit, ps->held.base + ps->keep + 1);
        }
    }
    unsigned m = dp_end(ps->dp, ps->hi, ps->last);
    return advance(ps, ps->hi, ps->hi, m);
}

template <class DP, class F>
bool run_parse(const uint8_t* src, size_t lo, size_t hi, bool last, stream_writer* w,
               const enc_params* par, const opt_limits* lim, const enc_progress* prog)
{
    // Every allocation of the encoder is malloc's, so that one count sees them.
    parser<DP, F>* ps = static_cast<parser<DP, F>*>(malloc(sizeof(parser<DP, F>)));
    if (!ps)
        return false;
    bool ok = parser_init(ps, src, lo, hi, last, w, par, lim, prog) && parse(ps);
    parser_free(ps);
    free(ps);
    return ok;
}

}  // namespace

bool enc_optimal(const uint8_t* src, size_t lo, size_t hi, bool last, stream_writer* w,
                 const enc_params* par, const opt_limits* lim, const enc_progress* prog)
{
    switch (par->strategy) {
    case ENC_EXACT:
        return run_parse<exact_dp, tree_finder>(src, lo, hi, last, w, par, lim, prog);
    case ENC_TREE:
        return run_parse<lean_dp, tree_finder>(src, lo, hi, last, w, par, lim, prog);
    case ENC_CHAINS:
    default:
        return run_parse<lean_dp, chain_finder>(src, lo, hi, last, w, par, lim, prog);
    }
}
