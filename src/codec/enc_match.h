// Match finders of the optimal-parse levels: the longest match at each
// position within the window, capped at 35 bytes and at the end of the
// span (f->n). Each position is entered once, in order, by a call of
// match_at, or of mf_prime for positions before the span.
//
// What a finder holds at a position depends only on the positions of the
// window before it, not on older ones: a chain or tree entry older than the
// window is never followed. So a finder filled afresh with the 2048
// positions before q gives at q and after exactly what the one that came
// all the way from the start gives; the parse relies on that to compute a
// stretch again from a checkpoint.
#ifndef UNQVZ_ENC_MATCH_H
#define UNQVZ_ENC_MATCH_H

#include <cstdlib>
#include <cstring>

#include "codec/enc_internal.h"

constexpr int MF_HASH_BITS = 12;        // the window holds at most 2048 sequences
constexpr size_t MF_HEADS = size_t(1) << MF_HASH_BITS;
constexpr size_t MF_RING = 2 * WINDOW;  // a slot outlives its position's window
constexpr uint32_t MF_NIL = 0xFFFFFFFF;

// Positions are kept whole (MF_NIL for none), so that an old entry is
// seen to be old: a chain ends at the first position out of the window.
struct finder {
    const uint8_t* src;
    size_t n;
    const opt_params* par;
    uint32_t* tree_head;   // tree: the root per hash of four bytes
    uint32_t* tree_link;   // tree: two children per position
    uint32_t* head;        // chains: newest position per hash of five bytes
    uint32_t* head4;       // chains: newest position per hash of four bytes
    uint32_t* link;        // chains: the previous position with the same hash
};

inline uint32_t mf_hash(const uint8_t* p)
{
    return (read32(p) * 2654435761u) >> (32 - MF_HASH_BITS);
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
    f->tree_head = nullptr;
    f->tree_link = nullptr;
    f->head = f->head4 = f->link = nullptr;
    if (par->tree) {
        f->tree_head = static_cast<uint32_t*>(malloc(MF_HEADS * sizeof(uint32_t)));
        f->tree_link = static_cast<uint32_t*>(malloc(2 * MF_RING * sizeof(uint32_t)));
        if (!f->tree_head || !f->tree_link)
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

// A binary tree per hash with the newest node at the root, so that a node's
// subtree holds only older positions and the walk may stop at the first node
// out of the window. Nodes are ordered by their first `limit` bytes. The
// longest match is with the new suffix's neighbour in that order, and both
// neighbours lie on the walk; so with depth 0 (no limit) the match found is
// the longest there is. A node equal to the new one up to limit is replaced.
inline size_t tree_find(finder* f, size_t p, size_t limit, size_t* dist)
{
    const uint8_t* s = f->src;
    uint32_t h = mf_hash(s + p);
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
