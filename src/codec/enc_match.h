// What the match finders stand on: how a position is kept, whether it is
// still within reach, how the bytes at a position are hashed and how far
// two positions agree.
//
// Positions are kept whole, as offsets into the input (MF_NIL for none),
// not as distances: an entry written long ago still names its position, so
// it is seen to be out of the window and a walk stops there. Per-position
// links live in rings of MF_RING slots indexed by position modulo MF_RING;
// a slot is written again only after its position has left the window, so
// every slot a walk can reach is current.
//
// What either finder gives at a position depends only on the positions of
// the window before it: a chain entry older than the window is never
// followed, and a tree's nodes in the window, each newer than its subtree
// and ordered by content, stand as they would without the older ones. So a
// finder filled afresh with the 2048 positions before q gives at q and
// after exactly what one that came all the way from the start gives; the
// optimal parse relies on that to compute a stretch again from a
// checkpoint.
#ifndef UNQVZ_ENC_MATCH_H
#define UNQVZ_ENC_MATCH_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/qvzlz_format.h"

#if defined(_MSC_VER)
#  include <intrin.h>
#endif

constexpr int MF_HASH_BITS = 12;   // the window holds at most 2048 sequences
constexpr size_t MF_HEADS = size_t(1) << MF_HASH_BITS;
constexpr size_t MF_RING = 2 * QVZLZ_WINDOW;   // a slot outlives its position's window
constexpr uint32_t MF_NIL = 0xFFFFFFFF;

// The longest match that may start at p: QVZLZ_MAX_MATCH, or what is left
// of the n bytes searched.
inline size_t mf_limit(size_t p, size_t n)
{
    return n - p < QVZLZ_MAX_MATCH ? n - p : QVZLZ_MAX_MATCH;
}

// An entry c, older than p or MF_NIL, that p may refer back to.
inline bool mf_in_window(uint32_t c, size_t p)
{
    return c != MF_NIL && p - c <= QVZLZ_WINDOW;
}

inline uint32_t read32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The first `avail` bytes at p (up to eight) as one number, first byte
// lowest, so that a mask keeps a prefix.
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

// Number of equal leading bytes of a and b, at most limit. Eight bytes at a
// time where the byte order lets the lowest differing bit name the byte.
inline size_t common_len(const uint8_t* a, const uint8_t* b, size_t limit)
{
    size_t n = 0;
#if defined(_MSC_VER) || (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
    while (n + 8 <= limit) {
        uint64_t x, y;
        memcpy(&x, a + n, 8);
        memcpy(&y, b + n, 8);
        if (uint64_t d = x ^ y) {
#  if defined(_MSC_VER)
            unsigned long bit;
            _BitScanForward64(&bit, d);
#  else
            unsigned bit = unsigned(__builtin_ctzll(d));
#  endif
            return n + bit / 8;
        }
        n += 8;
    }
#endif
    while (n < limit && a[n] == b[n])
        n++;
    return n;
}

#endif
