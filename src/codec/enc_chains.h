// Hash chains, the match finder of levels 2 to 7.
//
// What is stored: for each hash of five bytes the newest position with it
// (head5), and for each position the previous one with the same hash
// (link, a ring of MF_RING slots), so that the positions sharing a hash
// form a chain from newest to oldest. A second table keeps the newest
// position for each hash of four bytes (head4), without a chain.
//
// How a search walks: from head5 down the chain, newest first, comparing
// each candidate with the bytes at p, until `depth` candidates are tried,
// a match reaches the limit, or the chain leaves the window (a chain is
// never cut: it ends at its first position out of reach). Only a
// candidate that could beat the best match so far is compared in full, and
// the four bytes that end the match to beat tell most of them apart (one
// byte would let half of them through on two-letter data). When no
// candidate shares five bytes with p, the newest position with the same
// four bytes may still give a match of four. The position is entered as it
// is searched, at the head of both tables.
//
// Why it is not exact: the walk stops after `depth` candidates, so an
// older, longer match further down the chain is missed; and a match of
// exactly four bytes is seen only at the newest position with that hash of
// four. Hashing five bytes rather than four keeps the chains short of
// candidates that share only four bytes, which cost a comparison each and
// rarely give the longest match.
//
// What it costs: a constant number of table writes per position and up to
// `depth` comparisons per search; 48 KiB of tables whatever the input.
#ifndef UNQVZ_ENC_CHAINS_H
#define UNQVZ_ENC_CHAINS_H

#include <cstdlib>
#include <cstring>

#include "codec/enc_match.h"

struct hash_chains {
    uint32_t* head5;   // newest position per hash of five bytes
    uint32_t* head4;   // newest position per hash of four bytes
    uint32_t* link;    // per position: the previous one with the same hash of five
};

// Allocates the tables (to be emptied by chains_reset); false when memory
// runs out, with what was allocated left for chains_free.
inline bool chains_alloc(hash_chains* c)
{
    c->head5 = static_cast<uint32_t*>(malloc(MF_HEADS * sizeof(uint32_t)));
    c->head4 = static_cast<uint32_t*>(malloc(MF_HEADS * sizeof(uint32_t)));
    c->link = static_cast<uint32_t*>(malloc(MF_RING * sizeof(uint32_t)));
    return c->head5 && c->head4 && c->link;
}

inline void chains_free(hash_chains* c)
{
    free(c->head5);
    free(c->head4);
    free(c->link);
}

// No position entered. The links need no clearing: a walk reaches a slot
// only through a head or a link written after the reset.
inline void chains_reset(hash_chains* c)
{
    memset(c->head5, 0xFF, MF_HEADS * sizeof(uint32_t));
    memset(c->head4, 0xFF, MF_HEADS * sizeof(uint32_t));
}

// Enters p and returns the longest match at p found among up to `depth`
// candidates, if longer than best (a match already known, at *dist), with
// its distance in *dist; else best. limit is the longest match allowed.
inline size_t chains_find(hash_chains* c, const uint8_t* s, size_t p, size_t limit, size_t best,
                          size_t* dist, int depth)
{
    uint32_t h4 = mf_hash4(s + p);
    uint32_t newest4 = c->head4[h4];
    c->head4[h4] = uint32_t(p);
    if (limit >= 5) {
        uint32_t h5 = mf_hash5(s + p);
        uint32_t cand = c->head5[h5];
        c->link[p % MF_RING] = cand;
        c->head5[h5] = uint32_t(p);
        for (int left = depth; left > 0 && best < limit && mf_in_window(cand, p); left--) {
            bool may_beat = best >= 3 ? read32(s + cand + best - 3) == read32(s + p + best - 3)
                                      : s[cand + best] == s[p + best];
            if (may_beat) {
                size_t len = common_len(s + cand, s + p, limit);
                if (len > best) {
                    best = len;
                    *dist = p - cand;
                }
            }
            cand = c->link[cand % MF_RING];
        }
    }
    // No five bytes in common: the newest with the same four may still do.
    if (best < 4 && mf_in_window(newest4, p) && read32(s + newest4) == read32(s + p)) {
        best = 4;
        *dist = p - newest4;
    }
    return best;
}

// Enters p without a search.
inline void chains_insert(hash_chains* c, const uint8_t* s, size_t p, size_t limit)
{
    c->head4[mf_hash4(s + p)] = uint32_t(p);
    if (limit >= 5) {
        uint32_t h5 = mf_hash5(s + p);
        c->link[p % MF_RING] = c->head5[h5];
        c->head5[h5] = uint32_t(p);
    }
}

#endif
