// One command group with every test of the stream's contract, in the
// contract's order: the one statement of those tests, for the decoder's
// careful loop (dec_kernel.h), which writes the group's bytes, and for the
// parallel decoder's parse (dec_par.cpp), which counts them or guesses.
// Internal linkage, as the kernel that includes it.
#ifndef UNQVZ_DEC_GROUP_H
#define UNQVZ_DEC_GROUP_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qvz/qvz.h"
#include "codec/qvzlz_format.h"

#if defined(_MSC_VER)
#  define DEC_INLINE __forceinline
#elif defined(__GNUC__)
#  define DEC_INLINE inline __attribute__((always_inline))
#else
#  define DEC_INLINE inline
#endif

#if defined(__GNUC__)
#  define DEC_RARE(x) __builtin_expect(!!(x), 0)
#else
#  define DEC_RARE(x) (x)
#endif

namespace {

constexpr int32_t GO_ON = 1;   // a group completed; more to come

// Bytes a command of this code produces, read from its operands at p. The
// code is a constant where a caller has specialized on the flag byte, and
// then the tests fold away.
DEC_INLINE size_t out_len(unsigned code, const uint8_t* p)
{
    if (code == 0)
        return 0;
    if (code == 1)
        return 1;
    if (code == 2)
        return qvzlz_ref_len(p);
    return p[0];
}

// Bytes of a command's operands at p.
DEC_INLINE size_t in_len(unsigned code, const uint8_t* p)
{
    if (code == 1)
        return 1;
    if (code == 2)
        return 2;
    return 1 + size_t(p[0]);   // skip, run: count, then that many bytes
}

// What a group does with its bytes: writes them into dst; counts them
// only; or counts them from an unknown start (a guess of where groups
// begin), testing nothing on the output position.
enum group_use { GROUP_WRITE, GROUP_COUNT, GROUP_GUESS };

// The group at *pi. Returns GO_ON with *pi and *po past it, or the stream's
// result with *po past the commands completed before the failing one (*pi
// stays), so that the stream decoder hands out exactly what dec_qvzlz
// leaves in dst. A guess sets *risky where a distance passes o, as it
// might pass the true one.
template <group_use U>
int32_t careful_group(const uint8_t* src, uint8_t* dst, size_t srclen, size_t dstlen, size_t* pi,
                      size_t* po, bool* risky)
{
    constexpr bool TEST_O = U != GROUP_GUESS;
    size_t i = *pi;
    size_t o = *po;
    int32_t r = GO_ON;
    if (i >= srclen)
        return QVZ_ERR_DATA;
    unsigned f = src[i++];
    if (TEST_O && f == 0 && o == dstlen)
        return QVZ_OK;

    for (int k = 0; k < 4; k++, f >>= 2) {
        // Every command needs its first operand and one byte after it.
        if (i + 2 > srclen) {
            r = QVZ_ERR_DATA;
            break;
        }
        unsigned code = f & 3;
        if (code == 0) {
            // skip: count n, then n bytes; tested at the next group start
            i += 1 + size_t(src[i]);
            break;
        }
        if (code == 2) {
            size_t d = qvzlz_ref_dist(src + i);
            size_t len = qvzlz_ref_len(src + i);
            if (o < d) {
                if (!TEST_O) {
                    *risky = true;
                } else {
                    r = QVZ_ERR_REF;
                    break;
                }
            }
            if (TEST_O && o + len > dstlen) {
                r = QVZ_ERR_DATA;
                break;
            }
            i += 2;
            if (U == GROUP_WRITE) {
                // Byte by byte: with d < len the copy reads what it wrote.
                for (size_t end = o + len; o < end; o++)
                    dst[o] = dst[o - d];
            } else {
                o += len;
            }
            continue;
        }
        // literal: one byte; literal run: count n, then n bytes
        size_t n = 1;
        if (code == 3)
            n = src[i++];
        // A literal must leave at least one input byte after it.
        if (i + n >= srclen || (TEST_O && o + n > dstlen)) {
            r = QVZ_ERR_DATA;
            break;
        }
        if (U == GROUP_WRITE)
            memcpy(dst + o, src + i, n);
        i += n;
        o += n;
    }
    if (r == GO_ON)
        *pi = i;
    *po = o;
    return r;
}

}  // namespace

#endif
