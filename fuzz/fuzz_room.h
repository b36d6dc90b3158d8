// The room of the decoder targets (dec, dstream, dpar): dstlen from the
// first 4 bytes of an input.
#ifndef UNQVZ_FUZZ_ROOM_H
#define UNQVZ_FUZZ_ROOM_H

#include <cstdint>

// dstlen is the low 22 bits of a little-endian word, shifted right by its
// top 4 bits: any room below 4 MiB, and small rooms (where the end of the
// output is tested) for most inputs. A room of 64 KiB or more is shifted
// right by 6 more bits unless bits 22 to 27 are all set, so that only one
// word in 64 gives a large room: 16 KiB of input cannot fill 256 KiB, and
// the prefill and comparison of a large room cost many times more than the
// decoding. (Inputs that libFuzzer derives from one keep its first word,
// so a large room in the corpus would make most of a run's inputs slow.)
// The seeds with a room of 64 KiB or more still reach the same code with
// the smaller one: their streams end long before it.
// A little-endian word of an input.
inline uint32_t fuzz_word(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t fuzz_room(const uint8_t* p)
{
    uint32_t v = fuzz_word(p);
    uint32_t n = (v & 0x3FFFFF) >> (v >> 28);
    if (n >= 0x10000 && (v >> 22 & 0x3F) != 0x3F)
        n >>= 6;
    return n;
}

#endif
