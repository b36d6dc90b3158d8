// The cheapest parse of levels 8 and 9, and what its parts provide to each
// other. A model prices the commands (enc_exact.h for level 9, enc_lean.h
// for level 8), a finder adapter gives the longest match at each
// position (enc_finders.h), and the engine (enc_optimal.cpp) runs the two
// over a span, holds the choices, and writes the commands out in bounded
// memory. Included by enc_optimal.cpp alone, which instantiates the engine
// once per pair; everything here has internal linkage.
//
// A command's size depends only on its kind: a literal is 1 byte, a run of n
// literals n + 1 bytes, a back-reference 2 bytes whatever its distance, and
// every fourth command opens a flag byte. So all that matters of the matches
// at position p is the longest one, len(p): any length from 4 to len(p) is
// available at the same distance. The parse is a shortest path over nodes
// (q, m): q bytes encoded with m commands so far, modulo 4. Arriving at q:
//
//   literal    from (q - 1, m - 1)                            1 byte
//   run of n   from (q - n, m - 1), 2 <= n <= QVZLZ_MAX_RUN   n + 1 bytes
//   match      from (p, m - 1), p + 4 <= q <= p + len(p)      2 bytes
//
// plus 1 for the flag byte when m - 1 is 0, and at the end of the stream 1
// byte (the end mark) if m is 0, else 2 (a skip over nothing closes the
// group first); a segment that another follows ends with 0 or 1 byte.
//
// Runs and matches are sliding-window minimums. For runs the cost is
// cost(s) - s + q + 1, so the window [q - QVZLZ_MAX_RUN, q - 2] keeps the
// least cost(s) - s. For matches p + len(p) never decreases with p (a match
// at p of length L gives one of L - 1 at p + 1), so the p that reach q form
// a window too. Each window is a monotonic queue (min_queue): O(1) per
// position.
//
// Of equal ways into a node the parse takes a literal unless a match or a
// run is cheaper, a match before a run, and of equal runs or matches the
// one that starts last. The size is the same whichever is taken; these put
// what a path needs to fit its phase or its length at its end, so that the
// paths to nearby nodes share their beginnings and can be written out
// early (the other way round they ran side by side for megabytes).
//
// A model M, its state s, provides:
//   M::P                     the nodes a position has: 4, one per phase,
//                            where flag bytes are priced exactly; 1 where
//                            they are not
//   dp_start(s, lo)          nothing encoded yet: node (lo, 0) costs 0, no
//                            other node of lo is reached
//   dp_step(s, q, len, how)  the nodes at q, given len(q - 1) (0 for none),
//                            for q = lo + 1 on in order; how[0 .. P) gets how
//                            each was reached (below). A choice leads back
//                            from phase m to phase m - 1 (mod P), so the
//                            choices alone trace a path
//   dp_live(s, q)            the first position a command into q + 1 or later
//                            can start from: the paths to the nodes from there
//                            to q are all that later paths can extend, so what
//                            they share can be written out
//   dp_where(s, q, m, &off, &phase)
//                            node (q, m)'s offset and phase in the span's
//                            stream, so that dropped commands can be written
//                            backwards, last first, straight to their place
//   dp_end(s, q, last)       the node of q to end the span in, its closing
//                            bytes counted (last: the stream ends there)
//   dp_snap(s, io)           the one walk over what a checkpoint holds of s:
//                            a plain struct of all it carries but its queues,
//                            whole (snap_whole), then each queue by its
//                            entries (snap_queue); a block computed again
//                            starts from what it loads and so makes the same
//                            choices as the first time
//
// A finder adapter F, over src[0 .. n) with n the span's end, provides:
//   mf_init(f, src, n, par)  the tables, emptied; false when memory runs out,
//                            mf_free due either way
//   mf_free(f)
//   mf_reset(f)              no position entered, so that a block computed
//                            again starts from the window before it alone
//                            (enc_match.h says why that finds what the first
//                            pass found)
//   match_at(f, p, carry, &dist)
//                            enters p and returns the longest match there
//                            that it sees, at least carry, with its distance
//                            in *dist; carry (the match at p - 1, one byte
//                            shorter, its distance already in *dist) spares
//                            the candidates that cannot beat it
//   mf_enter(f, p)           enters p as match_at would, without a search
//                            where the finder allows: the window before a span
//                            or a block is entered but not parsed
// Positions are entered once each, in order, and only with
// p + QVZLZ_MIN_MATCH <= n; lengths under QVZLZ_MIN_MATCH the engine drops.
#ifndef UNQVZ_ENC_PARSE_H
#define UNQVZ_ENC_PARSE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/qvzlz_format.h"

namespace {

constexpr int64_t inf = int64_t(1) << 40;   // unreachable: above any real cost

// How a node was reached: 0 not at all, 1 a literal, 2 .. QVZLZ_MAX_RUN a
// run of that length, MATCH + len a back-reference of len bytes.
constexpr uint16_t MATCH = QVZLZ_MAX_RUN + 1;

inline size_t how_len(uint16_t h)
{
    return h >= MATCH ? size_t(h - MATCH) : size_t(h);
}

// The smallest power of two of at least n, the size of a queue's ring.
constexpr unsigned ring_for(size_t n)
{
    unsigned r = 1;
    while (r < n)
        r *= 2;
    return r;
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
};

// A match that may start at from, of any length up to end - from.
struct match_entry {
    int64_t cost;     // cost(from)
    uint32_t from;
    uint32_t end;     // the last position it reaches

    bool gone(size_t q) const
    {
        return end < q;
    }
};

// Pushed at q, a match from q - QVZLZ_MIN_MATCH joins those from one
// position before it back to q - 1 - QVZLZ_MAX_MATCH, which still reach
// q - 1.
constexpr unsigned MATCH_SLOTS = ring_for(QVZLZ_MAX_MATCH - QVZLZ_MIN_MATCH + 2);

// One walk over what a checkpoint holds (a model's dp_snap) measures it,
// saves it or loads it, so that what it holds is listed once.
enum snap_dir { SNAP_SIZE, SNAP_SAVE, SNAP_LOAD };

struct snap_io {
    snap_dir dir;
    uint8_t* p;   // the checkpoint's model part (not for SNAP_SIZE)
    size_t n;     // bytes walked so far
};

// A plain struct, copied whole; loaded through a copy, since *v may be a
// base whose tail the derived struct's members use.
template <class T>
inline void snap_whole(snap_io* io, T* v)
{
    if (io->dir == SNAP_SAVE) {
        memcpy(io->p + io->n, v, sizeof *v);
    } else if (io->dir == SNAP_LOAD) {
        T t;
        memcpy(&t, io->p + io->n, sizeof t);
        *v = t;
    }
    io->n += sizeof *v;
}

// A queue by its entries alone, front first: the rest of its ring is stale,
// and most queues hold a few entries.
template <class E, unsigned N>
inline void snap_queue(snap_io* io, min_queue<E, N>* mq)
{
    unsigned count = mq->tail - mq->head;
    snap_whole(io, &count);
    if (io->dir == SNAP_LOAD) {
        mq->head = 0;
        mq->tail = count;
    }
    for (unsigned k = mq->head; k != mq->tail; k++)
        snap_whole(io, &mq->at[k % N]);
}

}  // namespace

#endif
