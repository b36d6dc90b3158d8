// The engine of the cheapest parse (enc_parse.h): it runs a model over a
// span with a finder, holds the choices of recent positions, and writes the
// commands out as the paths to all nodes meet. Level 9 runs level 9's model
// over the tree, level 8 the lean one over the tree.
//
// Memory stays bounded. At each commit the paths to all nodes that later
// commands can start from are traced back to their last common node, and
// the commands up to it are written out. Where the paths do not meet for
// long (through a run of one byte value those of the four phases never
// do), the choices of the oldest blocks are dropped; what is kept of them
// is a checkpoint of the parse's state at the start of every block: the
// model's state, the finder's carried match and the distances found just
// before the block, for matches that end in it. Once the path through them
// is known (the paths met further on, or the span ended), the dropped
// blocks are computed again from their checkpoints, last block first, and
// each block's commands are written backwards straight to their place: a
// level-9 node's cost is its offset in the stream, and a lean node carries
// its offset and phase along. A block comes out as it did the first time,
// since the finder filled afresh from the QVZLZ_WINDOW positions before it
// holds what matters of the old one (see enc_match.h) and the checkpoint
// is the rest: so the stream is the same whatever the limits. What the
// finder found in a dropped block is kept too, while memory allows, so
// that computing it again is the parse alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/enc_internal.h"
#include "codec/enc_exact.h"
#include "codec/enc_finders.h"
#include "codec/enc_lean.h"

namespace {

constexpr size_t commit_every = 32768;
// Distances kept before the first position of held choices: a match that
// ends after it starts at most QVZLZ_MAX_MATCH bytes before it.
constexpr size_t DIST_MARGIN = 64;
static_assert(DIST_MARGIN >= QVZLZ_MAX_MATCH, "a match's distance is kept");
// The fewest positions a block has: one more than the longest command, so
// that the keep / 2 >= block positions held after a drop hold every node a
// later command can start from (dp_live is at most QVZLZ_MAX_RUN back).
constexpr size_t MIN_BLOCK = QVZLZ_MAX_RUN + 1;

inline size_t min_size(size_t a, size_t b)
{
    return a < b ? a : b;
}

// The match found at the position before: one byte shorter at the same
// distance, it is a lower bound for the next.
struct carried {
    size_t len, dist;
};

// Enters the positions from .. to - 1: the window before a span, or before
// a checkpoint.
template <class F>
inline void mf_prime(F* f, size_t from, size_t to)
{
    for (size_t p = from; p < to && p + QVZLZ_MIN_MATCH <= f->n; p++)
        mf_enter(f, p);
}

// len(p), 0 for none; it and its distance are carried in *c.
template <class F>
inline size_t find_len(F* f, size_t p, carried* c)
{
    size_t len = 0;
    if (p + QVZLZ_MIN_MATCH <= f->n) {
        len = match_at(f, p, c->len > QVZLZ_MIN_MATCH ? c->len - 1 : 0, &c->dist);
        if (len < QVZLZ_MIN_MATCH)
            len = 0;
    }
    c->len = len;
    return len;
}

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
inline void step(DP* s, F* f, carried* c, size_t q, uint16_t* how, uint16_t* dist,
                 uint8_t* found)
{
    size_t len = find_len(f, q - 1, c);
    *dist = uint16_t(c->dist);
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

// A checkpoint, the parse's state at the start of a block: this, then the
// model's part (dp_snap).
struct checkpoint {
    size_t size;                  // bytes, the model's included
    carried carry;                // the finder's
    uint16_t dist[DIST_MARGIN];   // distances found before the block
};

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
    carried carry;          // the finder's, at the last position parsed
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
    checkpoint** snap;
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
    ps->block = lim->block < MIN_BLOCK ? MIN_BLOCK : lim->block;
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
        checkpoint** snap = static_cast<checkpoint**>(realloc(ps->snap, cap * sizeof *snap));
        if (snap)
            ps->snap = snap;
        uint8_t** memo = static_cast<uint8_t**>(realloc(ps->memo, cap * sizeof *memo));
        if (memo)
            ps->memo = memo;
        if (!snap || !memo)
            return false;
        ps->snapcap = cap;
    }
    snap_io io = {SNAP_SIZE, nullptr, 0};
    dp_snap(ps->dp, &io);
    size_t size = sizeof(checkpoint) + io.n;
    checkpoint* s = static_cast<checkpoint*>(malloc(size));
    if (!s)
        return false;
    s->size = size;
    s->carry = ps->carry;
    memcpy(s->dist, &ps->held.dist[q - ps->held.base], sizeof s->dist);
    io = {SNAP_SAVE, reinterpret_cast<uint8_t*>(s + 1), 0};
    dp_snap(ps->dp, &io);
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
    checkpoint* snap = ps->snap[j - ps->snap0];
    snap_io io = {SNAP_LOAD, reinterpret_cast<uint8_t*>(snap + 1), 0};
    dp_snap(ps->again_dp, &io);
    memcpy(ps->again.dist, snap->dist, sizeof snap->dist);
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
        carried c = snap->carry;
        uint8_t len;
        for (size_t q = start + 1; q <= upto; q++)
            step(ps->again_dp, &ps->again_finder, &c, q, how + (q - start) * P,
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
        ps->used -= ps->snap[i]->size;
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
        // A local, so that the stores through found need not reload it.
        carried c = ps->carry;
        for (size_t x = q + 1; x <= stop; x++) {
            size_t k = x - 1 + DIST_MARGIN - base;
            step(ps->dp, &ps->finder, &c, x, how + (x - base) * P, dist + k, found + k);
        }
        ps->carry = c;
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
    default:
        return run_parse<lean_dp, tree_finder>(src, lo, hi, last, w, par, lim, prog);
    }
}
