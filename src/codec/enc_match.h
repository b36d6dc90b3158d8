// Match finders of the optimal-parse levels: the longest match at each
// position within the window, capped at 35 bytes and at the end of the
// span (f->n). Each position is entered once, in order, by a call of
// match_at, or of mf_prime for positions before the span.
//
// What a finder gives at a position depends only on the positions of the
// window before it, not on older ones: a chain entry older than the window
// is never followed, and a tree's nodes in the window, each newer than its
// subtree and ordered by content, stand as they would without the older
// ones. So a finder filled afresh with the 2048 positions before q gives at
// q and after exactly what the one that came all the way from the start
// gives; the parse relies on that to compute a stretch again from a
// checkpoint.
#ifndef UNQVZ_ENC_MATCH_H
#define UNQVZ_ENC_MATCH_H

#include <cstdlib>
#include <cstring>

#include "codec/enc_internal.h"

constexpr int MF_HASH_BITS = 12;        // the window holds at most 2048 sequences
constexpr size_t MF_HEADS = size_t(1) << MF_HASH_BITS;
constexpr size_t MF_RING = 2 * WINDOW;  // a slot outlives its position's window
constexpr uint32_t MF_NIL = 0xFFFFFFFF;
// The tree holds positions by their first MF_TREE_KEY bytes; matches of 4
// to MF_TREE_KEY - 1 bytes come from a table per length.
constexpr size_t MF_TREE_KEY = 8;
constexpr size_t MF_SHORTS = MF_TREE_KEY - MIN_MATCH;

// Positions are kept whole (MF_NIL for none), so that an old entry is
// seen to be old: a chain ends at the first position out of the window.
struct finder {
    const uint8_t* src;
    size_t n;
    const opt_params* par;
    uint32_t* tree_head;   // tree: the root per hash of eight bytes
    uint32_t* tree_link;   // tree: two children per position
    uint32_t* short_head;  // tree: newest position per hash of L bytes, L = 4 .. 7 ..
    uint32_t* short_link;  // .. and the previous position with the same hash
    uint32_t* head;        // chains: newest position per hash of five bytes
    uint32_t* head4;       // chains: newest position per hash of four bytes
    uint32_t* link;        // chains: the previous position with the same hash
};

inline uint32_t mf_hash(const uint8_t* p)
{
    return (read32(p) * 2654435761u) >> (32 - MF_HASH_BITS);
}

// The first `avail` bytes at p (up to eight), first byte lowest.
inline uint64_t mf_gram(const uint8_t* p, size_t avail)
{
    uint64_t v = 0;
    if (avail >= 8) {
        memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        v = __builtin_bswap64(v);
#endif
    } else {
        for (size_t k = avail; k > 0; k--)
            v = v << 8 | p[k - 1];
    }
    return v;
}

// Hash of the first len bytes of a gram.
inline uint32_t mf_hash_gram(uint64_t gram, size_t len)
{
    uint64_t v = len >= 8 ? gram : gram & ((uint64_t(1) << (8 * len)) - 1);
    return uint32_t((v * 0x9E3779B97F4A7C15ull) >> (64 - MF_HASH_BITS));
}

// A chain of five-byte hashes holds fewer candidates that share only four
// bytes; those are found through head4.
inline uint32_t mf_hash5(const uint8_t* p)
{
    uint64_t v = read32(p) | uint64_t(p[4]) << 32;
    return uint32_t((v * 0x9E3779B97F4A7C15ull) >> (64 - MF_HASH_BITS));
}

// Empty: no position entered yet.
inline void mf_reset(finder* f)
{
    if (f->par->tree) {
        memset(f->tree_head, 0xFF, MF_HEADS * sizeof(uint32_t));
        memset(f->short_head, 0xFF, MF_SHORTS * MF_HEADS * sizeof(uint32_t));
    } else {
        memset(f->head, 0xFF, MF_HEADS * sizeof(uint32_t));
        memset(f->head4, 0xFF, MF_HEADS * sizeof(uint32_t));
    }
}

inline bool mf_init(finder* f, const uint8_t* src, size_t n, const opt_params* par)
{
    f->src = src;
    f->n = n;
    f->par = par;
    f->tree_head = f->tree_link = f->short_head = f->short_link = nullptr;
    f->head = f->head4 = f->link = nullptr;
    if (par->tree) {
        f->tree_head = static_cast<uint32_t*>(malloc(MF_HEADS * sizeof(uint32_t)));
        f->tree_link = static_cast<uint32_t*>(malloc(2 * MF_RING * sizeof(uint32_t)));
        f->short_head = static_cast<uint32_t*>(malloc(MF_SHORTS * MF_HEADS * sizeof(uint32_t)));
        f->short_link = static_cast<uint32_t*>(malloc(MF_SHORTS * MF_RING * sizeof(uint32_t)));
        if (!f->tree_head || !f->tree_link || !f->short_head || !f->short_link)
            return false;
    } else {
        f->head = static_cast<uint32_t*>(malloc(MF_HEADS * sizeof(uint32_t)));
        f->head4 = static_cast<uint32_t*>(malloc(MF_HEADS * sizeof(uint32_t)));
        f->link = static_cast<uint32_t*>(malloc(MF_RING * sizeof(uint32_t)));
        if (!f->head || !f->head4 || !f->link)
            return false;
    }
    mf_reset(f);
    return true;
}

inline void mf_free(finder* f)
{
    free(f->tree_head);
    free(f->tree_link);
    free(f->short_head);
    free(f->short_link);
    free(f->head);
    free(f->head4);
    free(f->link);
}

// An entry is older than p, or MF_NIL.
inline bool mf_in_window(uint32_t c, size_t p)
{
    return c != MF_NIL && p - c <= WINDOW;
}

// Hash chains, newest first: up to depth candidates, until a match of nice
// bytes. Only a candidate that beats best is worth a full comparison, and
// the four bytes that end the match to beat tell most apart (one byte
// would let half of them through on two-letter data).
inline size_t chain_find(finder* f, size_t p, size_t limit, size_t best, size_t* dist,
                         int depth)
{
    const uint8_t* s = f->src;
    uint32_t h4 = mf_hash(s + p);
    uint32_t c4 = f->head4[h4];
    f->head4[h4] = uint32_t(p);
    if (limit >= 5) {
        uint32_t h = mf_hash5(s + p);
        uint32_t c = f->head[h];
        f->link[p % MF_RING] = c;
        f->head[h] = uint32_t(p);
        for (int d = depth; d > 0 && best < limit && mf_in_window(c, p); d--) {
            bool may = best >= 3 ? read32(s + c + best - 3) == read32(s + p + best - 3)
                                 : s[c + best] == s[p + best];
            if (may) {
                size_t len = common_len(s + c, s + p, limit);
                if (len > best) {
                    best = len;
                    *dist = p - c;
                }
            }
            c = f->link[c % MF_RING];
        }
    }
    // No five bytes in common: the newest with the same four may still do.
    if (best < 4 && mf_in_window(c4, p) && read32(s + c4) == read32(s + p)) {
        best = 4;
        *dist = p - c4;
    }
    return best;
}

// Enters p into the chains without a search.
inline void chain_insert(finder* f, size_t p, size_t limit)
{
    const uint8_t* s = f->src;
    f->head4[mf_hash(s + p)] = uint32_t(p);
    if (limit >= 5) {
        uint32_t h = mf_hash5(s + p);
        f->link[p % MF_RING] = f->head[h];
        f->head[h] = uint32_t(p);
    }
}

// A binary tree per hash of the first eight bytes with the newest node at
// the root, so that a node's subtree holds only older positions and the
// walk may stop at the first node out of the window. Nodes are ordered by
// their first `limit` bytes. The longest match is with the new suffix's
// neighbour in that order, and both neighbours lie on the walk; so with
// depth 0 (no limit) the match found is the longest of eight bytes or more
// there is. A node equal to the new one up to limit is replaced.
//
// Eight bytes rather than four, since a tree is as deep as the number of
// nodes whose order a walk must pass: with two letters there are only 16
// sequences of four bytes, and records that start alike (XXXX and a
// counter) keep a tree of them a long chain. Shorter matches are found
// exactly, per length L from 7 down to 4, as the newest earlier position
// whose first L bytes are the same: a chain per hash of L bytes, walked to
// the first position with those bytes.
inline size_t tree_walk(finder* f, size_t p, size_t limit, uint32_t h, size_t* dist)
{
    const uint8_t* s = f->src;
    uint32_t c = f->tree_head[h];
    f->tree_head[h] = uint32_t(p);
    uint32_t* below = &f->tree_link[2 * (p % MF_RING)];      // where the next smaller node goes
    uint32_t* above = &f->tree_link[2 * (p % MF_RING) + 1];  // where the next larger node goes
    size_t len_below = 0, len_above = 0;                     // prefix shared with those bounds
    size_t best = 0;
    int depth = f->par->depth;
    for (;;) {
        if (!mf_in_window(c, p) || (f->par->depth && depth-- == 0)) {
            *below = *above = MF_NIL;
            return best;
        }
        uint32_t* node = &f->tree_link[2 * (c % MF_RING)];
        size_t len = len_below < len_above ? len_below : len_above;
        len += common_len(s + c + len, s + p + len, limit - len);
        if (len > best) {
            best = len;
            *dist = p - c;
        }
        if (len == limit) {
            *below = node[0];
            *above = node[1];
            return best;
        }
        if (s[c + len] < s[p + len]) {
            *below = c;
            below = &node[1];
            c = node[1];
            len_below = len;
        } else {
            *above = c;
            above = &node[0];
            c = node[0];
            len_above = len;
        }
    }
}

inline size_t tree_find(finder* f, size_t p, size_t limit, size_t* dist)
{
    const uint8_t* s = f->src;
    uint64_t gram = mf_gram(s + p, limit);
    for (size_t L = MIN_MATCH; L < MF_TREE_KEY && L <= limit; L++) {
        size_t t = L - MIN_MATCH;
        uint32_t h = mf_hash_gram(gram, L);
        f->short_link[t * MF_RING + p % MF_RING] = f->short_head[t * MF_HEADS + h];
        f->short_head[t * MF_HEADS + h] = uint32_t(p);
    }
    size_t best = 0;
    if (limit >= MF_TREE_KEY)
        best = tree_walk(f, p, limit, mf_hash_gram(gram, MF_TREE_KEY), dist);
    if (best >= MF_TREE_KEY - 1 || best >= limit)
        return best;
    size_t top = limit < MF_TREE_KEY - 1 ? limit : MF_TREE_KEY - 1;
    for (size_t L = top; L > best && L >= MIN_MATCH; L--) {
        size_t t = L - MIN_MATCH;
        uint64_t mask = (uint64_t(1) << (8 * L)) - 1;
        for (uint32_t c = f->short_link[t * MF_RING + p % MF_RING]; mf_in_window(c, p);
             c = f->short_link[t * MF_RING + c % MF_RING]) {
            if (((mf_gram(s + c, f->n - c) ^ gram) & mask) == 0) {
                *dist = p - c;
                return common_len(s + c, s + p, limit);
            }
        }
    }
    return best;
}

// len(p) and its distance. carry is the match from p - 1 one byte shorter,
// at the same distance (*dist holds it): a lower bound. Once it reaches
// nice, a chain finder looks only at the newest candidate: inside a long
// match a longer one is rare.
template <bool TREE>
inline size_t match_at(finder* f, size_t p, size_t carry, size_t* dist)
{
    size_t limit = f->n - p < MAX_MATCH ? f->n - p : MAX_MATCH;
    if (TREE) {
        size_t d = 0;
        size_t len = tree_find(f, p, limit, &d);
        if (len <= carry)
            return carry;
        *dist = d;
        return len;
    }
    return chain_find(f, p, limit, carry, dist, carry >= f->par->nice ? 1 : f->par->depth);
}

// Enters the positions from .. to - 1 (the window before a span, or before
// a checkpoint) as match_at would have, without using what they find.
inline void mf_prime(finder* f, size_t from, size_t to)
{
    size_t d = 0;
    for (size_t p = from; p < to && p + MIN_MATCH <= f->n; p++) {
        size_t limit = f->n - p < MAX_MATCH ? f->n - p : MAX_MATCH;
        if (f->par->tree)
            tree_find(f, p, limit, &d);
        else
            chain_insert(f, p, limit);
    }
}

#endif
