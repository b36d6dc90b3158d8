// The binary tree, the match finder of levels 8 and 9: the longest match at
// every position, exactly.
//
// What is stored: for each hash of the first eight bytes (MF_TREE_KEY) a
// binary search tree of the positions in the window with that hash,
// ordered by their first `limit` bytes (up to 35), with the newest position
// at the root; so a node's subtree holds only positions older than the
// node. Each position has two child slots (smaller, larger) in a ring of
// MF_RING. Beside the trees, for each length L from 4 to 7, a chain per
// hash of L bytes through every position, newest first.
//
// How a search walks: the new position becomes the root, and the walk
// down the old tree splits it in two as it goes: every node passed is
// smaller or larger than the new suffix and is hung, with the part of its
// subtree on the far side, below the new root's smaller or larger side.
// The prefix shared with the nearest smaller and the nearest larger node
// seen so far bounds what any node between them shares, so a comparison
// starts at the lesser of the two. The walk ends at the first node out of
// the window (all below it are older still), or at a node equal to the new
// one up to the limit, which the new one replaces, taking its children.
// When the tree gives fewer than seven bytes (a node of the same hash may
// share fewer than eight), the chains of lengths 7 down to one more than
// that are walked, longest first, each to its first position whose first
// L bytes are those at p, skipping the other values of the same hash.
//
// Why it is exact: the suffix that shares most with the new one is its
// neighbour in the order, smaller or larger, and both neighbours lie on
// the walk from the root; so the match found is the longest of eight bytes
// or more in the window. A shorter one, of L bytes, is had from the
// newest position whose first L bytes are the same, which its chain
// yields. Eight bytes rather than four as the tree's key, because a tree
// is as deep as the number of nodes in the order that a walk must pass:
// two letters give only 16 sequences of four bytes, and records that start
// alike (XXXX and a counter) would make one tree a long chain.
//
// What it costs: a walk as long as the tree is deep, a few dozen nodes on
// most data and at worst the window's 2048; the chains of short lengths
// cost a step per position of the same hash but a different value, only
// when no long match is found. 176 KiB of tables.
#ifndef UNQVZ_ENC_TREE_H
#define UNQVZ_ENC_TREE_H

#include <cstdlib>
#include <cstring>

#include "codec/enc_match.h"

// The tree holds positions by their first MF_TREE_KEY bytes; matches of 4
// to MF_TREE_KEY - 1 bytes come from a chain per length.
constexpr size_t MF_TREE_KEY = 8;
constexpr size_t MF_SHORTS = MF_TREE_KEY - QVZLZ_MIN_MATCH;

struct match_tree {
    uint32_t* root;         // the root (newest position) per hash of eight bytes
    uint32_t* children;     // per position: the smaller child, then the larger
    uint32_t* short_head;   // per length L = 4 .. 7: newest position per hash of L bytes ..
    uint32_t* short_link;   // .. and per position the previous one with the same hash
};

// Allocates the tables (to be emptied by tree_reset); false when memory
// runs out, with what was allocated left for tree_free.
inline bool tree_alloc(match_tree* t)
{
    t->root = static_cast<uint32_t*>(malloc(MF_HEADS * sizeof(uint32_t)));
    t->children = static_cast<uint32_t*>(malloc(2 * MF_RING * sizeof(uint32_t)));
    t->short_head = static_cast<uint32_t*>(malloc(MF_SHORTS * MF_HEADS * sizeof(uint32_t)));
    t->short_link = static_cast<uint32_t*>(malloc(MF_SHORTS * MF_RING * sizeof(uint32_t)));
    return t->root && t->children && t->short_head && t->short_link;
}

inline void tree_free(match_tree* t)
{
    free(t->root);
    free(t->children);
    free(t->short_head);
    free(t->short_link);
}

// No position entered. Child slots and links need no clearing: a walk
// reaches them only through a root or a head written after the reset.
inline void tree_reset(match_tree* t)
{
    memset(t->root, 0xFF, MF_HEADS * sizeof(uint32_t));
    memset(t->short_head, 0xFF, MF_SHORTS * MF_HEADS * sizeof(uint32_t));
}

// Makes p the root of tree h, splitting the old tree below it, and returns
// the longest match with a node passed (0 for none), its distance in *dist.
inline size_t tree_walk(match_tree* t, const uint8_t* s, size_t p, size_t limit, uint32_t h,
                        size_t* dist)
{
    uint32_t node = t->root[h];
    t->root[h] = uint32_t(p);
    uint32_t* smaller = &t->children[2 * (p % MF_RING)];      // where the next smaller node goes
    uint32_t* larger = &t->children[2 * (p % MF_RING) + 1];   // where the next larger node goes
    size_t len_smaller = 0, len_larger = 0;                   // prefix shared with those bounds
    size_t best = 0;
    for (;;) {
        if (!mf_in_window(node, p)) {
            *smaller = *larger = MF_NIL;
            return best;
        }
        uint32_t* kids = &t->children[2 * (node % MF_RING)];
        size_t len = len_smaller < len_larger ? len_smaller : len_larger;
        len += common_len(s + node + len, s + p + len, limit - len);
        if (len > best) {
            best = len;
            *dist = p - node;
        }
        if (len == limit) {
            // Equal up to the limit: p takes the node's place and children.
            *smaller = kids[0];
            *larger = kids[1];
            return best;
        }
        if (s[node + len] < s[p + len]) {
            *smaller = node;
            smaller = &kids[1];
            node = kids[1];
            len_smaller = len;
        } else {
            *larger = node;
            larger = &kids[0];
            node = kids[0];
            len_larger = len;
        }
    }
}

// The newest position in the window before p whose first L bytes are
// those of gram (the bytes at p), from the chain of length L; returns the
// whole match's length, 0 when there is none.
inline size_t tree_short_match(const match_tree* t, const uint8_t* s, size_t n, size_t p,
                               size_t limit, size_t L, uint64_t gram, size_t* dist)
{
    const uint32_t* link = t->short_link + (L - QVZLZ_MIN_MATCH) * MF_RING;
    uint64_t mask = (uint64_t(1) << (8 * L)) - 1;
    for (uint32_t c = link[p % MF_RING]; mf_in_window(c, p); c = link[c % MF_RING]) {
        if (((mf_gram(s + c, n - c) ^ gram) & mask) == 0) {
            *dist = p - c;
            return common_len(s + c, s + p, limit);
        }
    }
    return 0;
}

// Enters p (of the n bytes searched) and returns the longest match at p,
// 0 for none, with its distance in *dist.
inline size_t tree_find(match_tree* t, const uint8_t* s, size_t n, size_t p, size_t limit,
                        size_t* dist)
{
    uint64_t gram = mf_gram(s + p, limit);
    for (size_t L = QVZLZ_MIN_MATCH; L < MF_TREE_KEY && L <= limit; L++) {
        size_t k = L - QVZLZ_MIN_MATCH;
        uint32_t h = mf_hash_gram(gram, L);
        t->short_link[k * MF_RING + p % MF_RING] = t->short_head[k * MF_HEADS + h];
        t->short_head[k * MF_HEADS + h] = uint32_t(p);
    }
    size_t best = 0;
    if (limit >= MF_TREE_KEY)
        best = tree_walk(t, s, p, limit, mf_hash_gram(gram, MF_TREE_KEY), dist);
    if (best >= MF_TREE_KEY - 1 || best >= limit)
        return best;
    size_t top = limit < MF_TREE_KEY - 1 ? limit : MF_TREE_KEY - 1;
    for (size_t L = top; L > best && L >= QVZLZ_MIN_MATCH; L--) {
        size_t len = tree_short_match(t, s, n, p, limit, L, gram, dist);
        if (len)
            return len;
    }
    return best;
}

#endif
