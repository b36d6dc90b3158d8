// The two match finders as the optimal parse asks for them (the finder
// adapter of enc_parse.h): hash chains for levels 2 to 7, searched to their
// level's depth, and the binary tree for levels 8 and 9. Each holds the
// span's bytes src[0 .. n) beside its tables, so that the engine asks for a
// position alone. Included by enc_optimal.cpp alone.
#ifndef UNQVZ_ENC_FINDERS_H
#define UNQVZ_ENC_FINDERS_H

#include "codec/enc_internal.h"
#include "codec/enc_chains.h"
#include "codec/enc_tree.h"

namespace {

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

// Once the carried match reaches nice, the chains look only at the newest
// candidate: inside a long match a longer one is rare.
inline size_t match_at(chain_finder* f, size_t p, size_t carry, size_t* dist)
{
    return chains_find(&f->t, f->src, p, mf_limit(p, f->n), carry, dist,
                       carry >= f->nice ? 1 : f->depth);
}

// The tree finds the longest match whatever the carry; one no longer than
// the carry leaves it and its distance, as the chains do.
inline size_t match_at(tree_finder* f, size_t p, size_t carry, size_t* dist)
{
    size_t tree_dist = 0;
    size_t len = tree_find(&f->t, f->src, f->n, p, mf_limit(p, f->n), &tree_dist);
    if (len <= carry)
        return carry;
    *dist = tree_dist;
    return len;
}

inline void mf_enter(chain_finder* f, size_t p)
{
    chains_insert(&f->t, f->src, p, mf_limit(p, f->n));
}

// The tree has no cheaper way in than a search: its walk is what places p.
inline void mf_enter(tree_finder* f, size_t p)
{
    size_t unused;
    tree_find(&f->t, f->src, f->n, p, mf_limit(p, f->n), &unused);
}

}  // namespace

#endif
