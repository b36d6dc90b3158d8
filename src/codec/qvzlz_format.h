// The stream format, stated once for the decoder, the encoder and the tests.
//
// A stream is a run of command groups: a flag byte holding four 2-bit
// command codes, bits 1-0 first, then the operands of those commands.
//
//   code 0  skip            count n, then n bytes passed over; ends the group
//   code 1  literal         1 byte
//   code 2  back-reference  DDDDDDDD DDDLLLLL: distance field + 1 (1..2048),
//                           length field + 4 (4..35), copied byte by byte
//   code 3  literal run     count n (0..255), then n bytes
//
// A zero flag byte read when the output is full is the end mark. Every
// command needs an input byte after its first operand, and a literal one
// after its last.
#ifndef UNQVZ_QVZLZ_FORMAT_H
#define UNQVZ_QVZLZ_FORMAT_H

#include <cstddef>
#include <cstdint>

enum qvzlz_code : unsigned {
    QVZLZ_SKIP = 0,
    QVZLZ_LITERAL = 1,
    QVZLZ_REF = 2,
    QVZLZ_RUN = 3,
};

constexpr size_t QVZLZ_WINDOW = 2048;    // the longest distance
constexpr size_t QVZLZ_MIN_MATCH = 4;    // a back-reference's shortest length
constexpr size_t QVZLZ_MAX_MATCH = 35;   // and its longest
constexpr size_t QVZLZ_MAX_RUN = 255;    // a literal run's or a skip's count

// The back-reference operand: distance field in the upper 11 bits of a
// big-endian 16-bit number, length field in the lower 5.
inline void qvzlz_ref_put(uint8_t* p, size_t dist, size_t len)
{
    unsigned v = unsigned(dist - 1) << 5 | unsigned(len - QVZLZ_MIN_MATCH);
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline size_t qvzlz_ref_dist(const uint8_t* p)
{
    return (size_t(p[0]) << 3 | size_t(p[1] >> 5)) + 1;
}

inline size_t qvzlz_ref_len(const uint8_t* p)
{
    return size_t(p[1] & 0x1F) + QVZLZ_MIN_MATCH;
}

#endif
