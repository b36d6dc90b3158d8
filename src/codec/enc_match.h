// Match finders of the optimal-parse levels: the longest match at each
// position within the window, capped at 35 bytes and at the input's end.
// Each position is entered once, in order, by a call of match_at.
#ifndef UNQVZ_ENC_MATCH_H
#define UNQVZ_ENC_MATCH_H

#include <cstdlib>
#include <cstring>

#include "codec/enc_internal.h"

constexpr int MF_HASH_BITS = 14;        // the window holds at most 2048 sequences
constexpr size_t MF_RING = 2 * WINDOW;  // a slot outlives its position's window
constexpr uint32_t MF_NIL = 0xFFFFFFFF;

struct finder {
    const uint8_t* src;
    size_t n;
    const opt_params* par;
    uint32_t* head;   // newest position per hash of four bytes
    uint32_t* link;   // chains: the previous position; tree: two children
};

inline uint32_t mf_hash(const uint8_t* p)
{
    return (read32(p) * 2654435761u) >> (32 - MF_HASH_BITS);
}

inline bool mf_init(finder* f, const uint8_t* src, size_t n, const opt_params* par)
{
    f->src = src;
    f->n = n;
    f->par = par;
    size_t heads = size_t(1) << MF_HASH_BITS;
    f->head = static_cast<uint32_t*>(malloc(heads * sizeof(uint32_t)));
    f->link = static_cast<uint32_t*>(malloc(2 * MF_RING * sizeof(uint32_t)));
    if (!f->head || !f->link)
        return false;
    memset(f->head, 0xFF, heads * sizeof(uint32_t));
    return true;
}

inline void mf_free(finder* f)
{
    free(f->head);
    free(f->link);
}

inline bool mf_in_window(uint32_t c, size_t p)
{
    return c != MF_NIL && p - c <= WINDOW;
}

// Hash chains, newest first: up to depth candidates, until a match of nice
// bytes. Only a candidate that beats best is worth a full comparison.
inline size_t chain_find(finder* f, size_t p, size_t limit, size_t best, size_t* dist)
{
    const uint8_t* s = f->src;
    uint32_t h = mf_hash(s + p);
    uint32_t c = f->head[h];
    f->link[p % MF_RING] = c;
    f->head[h] = uint32_t(p);
    size_t nice = f->par->nice < limit ? f->par->nice : limit;
    for (int d = f->par->depth; d > 0 && best < nice && mf_in_window(c, p); d--) {
        if (s[c + best] == s[p + best]) {
            size_t len = common_len(s + c, s + p, limit);
            if (len > best) {
                best = len;
                *dist = p - c;
            }
        }
        c = f->link[c % MF_RING];
    }
    return best;
}

inline void chain_insert(finder* f, size_t p)
{
    uint32_t h = mf_hash(f->src + p);
    f->link[p % MF_RING] = f->head[h];
    f->head[h] = uint32_t(p);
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
    uint32_t c = f->head[h];
    f->head[h] = uint32_t(p);
    uint32_t* below = &f->link[2 * (p % MF_RING)];      // where the next smaller node goes
    uint32_t* above = &f->link[2 * (p % MF_RING) + 1];  // where the next larger node goes
    size_t len_below = 0, len_above = 0;                // prefix shared with those bounds
    size_t best = 0;
    int depth = f->par->depth;
    for (;;) {
        if (!mf_in_window(c, p) || (f->par->depth && depth-- == 0)) {
            *below = *above = MF_NIL;
            return best;
        }
        uint32_t* node = &f->link[2 * (c % MF_RING)];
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
// at the same distance (*dist holds it): a lower bound, and with a chain
// finder an answer good enough once it reaches nice.
inline size_t match_at(finder* f, size_t p, size_t carry, size_t* dist)
{
    size_t limit = f->n - p < MAX_MATCH ? f->n - p : MAX_MATCH;
    if (f->par->tree) {
        size_t d = 0;
        size_t len = tree_find(f, p, limit, &d);
        if (len <= carry)
            return carry;
        *dist = d;
        return len;
    }
    if (carry >= f->par->nice) {
        chain_insert(f, p);
        return carry;
    }
    return chain_find(f, p, limit, carry, dist);
}

#endif
