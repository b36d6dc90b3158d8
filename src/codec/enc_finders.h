// The match finder as the optimal parse asks for it (the finder adapter of
// enc_parse.h): the binary tree of levels 8 and 9. It holds the span's
// bytes src[0 .. n) beside its tables, so that the engine asks for a
// position alone. Included by enc_optimal.cpp alone.
#ifndef UNQVZ_ENC_FINDERS_H
#define UNQVZ_ENC_FINDERS_H

#include "codec/enc_internal.h"
#include "codec/enc_tree.h"

namespace {

struct tree_finder {
    match_tree t;
    const uint8_t* src;
    size_t n;
};

inline bool mf_init(tree_finder* f, const uint8_t* src, size_t n, const enc_params*)
{
    f->src = src;
    f->n = n;
    if (!tree_alloc(&f->t))
        return false;
    tree_reset(&f->t);
    return true;
}

inline void mf_free(tree_finder* f)
{
    tree_free(&f->t);
}

inline void mf_reset(tree_finder* f)
{
    tree_reset(&f->t);
}

// The tree finds the longest match whatever the carry; one no longer than
// the carry leaves it and its distance.
inline size_t match_at(tree_finder* f, size_t p, size_t carry, size_t* dist)
{
    size_t tree_dist = 0;
    size_t len = tree_find(&f->t, f->src, f->n, p, mf_limit(p, f->n), &tree_dist);
    if (len <= carry)
        return carry;
    *dist = tree_dist;
    return len;
}

// The tree has no cheaper way in than a search: its walk is what places p.
inline void mf_enter(tree_finder* f, size_t p)
{
    size_t unused;
    tree_find(&f->t, f->src, f->n, p, mf_limit(p, f->n), &unused);
}

}  // namespace

#endif
