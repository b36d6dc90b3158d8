// Hash chains, the match finder of levels 2 to 7.
//
// What is stored: for each hash of four bytes the newest position with it
// (head), and for each position the previous one with the same hash (link,
// a ring of MF_RING slots), so that the positions sharing a hash form a
// chain from newest to oldest.
//
// How a search walks: from the head down the chain, newest first,
// comparing each candidate with the bytes at p, until `depth` candidates
// are tried, a match reaches the limit, or the chain leaves the window (a
// chain is never cut: it ends at its first position out of reach). Only a
// candidate that could beat the best match so far is compared in full, and
// the four bytes that end the match to beat tell most of them apart. The
// position is entered as it is searched, at the head of its chain.
//
// Why it is not exact: the walk stops after `depth` candidates, so an
// older, longer match further down the chain is missed. Four bytes, the
// shortest match, rather than five: one table and one hash a position, and
// a match of four is seen wherever it is in the chain (measured: on the mix
// corpus, smaller streams at every depth than chains of five bytes with a
// table of the newest four beside them).
//
// What it costs: a hash and two table writes per position and up to
// `depth` comparisons per search; 80 KiB of tables whatever the input.
#ifndef UNQVZ_ENC_CHAINS_H
#define UNQVZ_ENC_CHAINS_H

#include <cstdlib>
#include <cstring>

#include "codec/enc_match.h"

// Heads for 16 Ki hashes, though the window holds 2048 positions: with
// fewer, unrelated positions share chains, and each costs a step of the
// walk (measured on the mix corpus: 14 bits against 12, 10% faster and a
// smaller stream).
constexpr int CHAIN_HASH_BITS = 14;
constexpr size_t CHAIN_HEADS = size_t(1) << CHAIN_HASH_BITS;

inline uint32_t chains_hash(const uint8_t* p)
{
    return (read32(p) * 2654435761u) >> (32 - CHAIN_HASH_BITS);
}

struct hash_chains {
    uint32_t* head;   // newest position per hash of four bytes
    uint32_t* link;   // per position: the previous one with the same hash
};

// Allocates the tables (to be emptied by chains_reset); false when memory
// runs out, with what was allocated left for chains_free.
inline bool chains_alloc(hash_chains* c)
{
    c->head = static_cast<uint32_t*>(malloc(CHAIN_HEADS * sizeof(uint32_t)));
    c->link = static_cast<uint32_t*>(malloc(MF_RING * sizeof(uint32_t)));
    return c->head && c->link;
}

inline void chains_free(hash_chains* c)
{
    free(c->head);
    free(c->link);
}

// No position entered. The links need no clearing: a walk reaches a slot
// only through a head or a link written after the reset.
inline void chains_reset(hash_chains* c)
{
    memset(c->head, 0xFF, CHAIN_HEADS * sizeof(uint32_t));
}

// Enters p and returns the longest match at p found among up to `depth`
// candidates, if longer than best (a match already known, at *dist), with
// its distance in *dist; else best. limit, at least four, is the longest
// match allowed.
inline size_t chains_find(hash_chains* c, const uint8_t* s, size_t p, size_t limit, size_t best,
                          size_t* dist, int depth)
{
    uint32_t first = read32(s + p);
    uint32_t h = chains_hash(s + p);
    uint32_t cand = c->head[h];
    c->link[p % MF_RING] = cand;
    c->head[h] = uint32_t(p);
    for (int left = depth; left > 0 && best < limit && mf_in_window(cand, p); left--) {
        if (read32(s + cand) == first &&
            (best < QVZLZ_MIN_MATCH ||
             read32(s + cand + best - 3) == read32(s + p + best - 3))) {
            size_t len = QVZLZ_MIN_MATCH + common_len(s + cand + QVZLZ_MIN_MATCH,
                                                      s + p + QVZLZ_MIN_MATCH,
                                                      limit - QVZLZ_MIN_MATCH);
            if (len > best) {
                best = len;
                *dist = p - cand;
            }
        }
        cand = c->link[cand % MF_RING];
    }
    return best;
}

// Enters p without a search.
inline void chains_insert(hash_chains* c, const uint8_t* s, size_t p)
{
    uint32_t h = chains_hash(s + p);
    c->link[p % MF_RING] = c->head[h];
    c->head[h] = uint32_t(p);
}

#endif
