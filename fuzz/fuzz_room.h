// The room of the decoder targets (dec, dstream): dstlen from the first 4
// bytes of an input.
#ifndef UNQVZ_FUZZ_ROOM_H
#define UNQVZ_FUZZ_ROOM_H

#include <cstdint>

// dstlen is the low 22 bits of a little-endian word, shifted right by its
// top 4 bits: any room below 4 MiB, and small rooms (where the end of the
// output is tested) for most inputs. A room of 64 KiB or more is cut to its
// low 16 bits unless bits 22 to 24 are all set, so that only one word in
// eight can give a large room: 16 KiB of input cannot fill 256 KiB, and
// the prefill and comparison of a large room cost many times more than the
// decoding. The seeds' rooms are all either below 64 KiB or have those
// bits set, so they mean what they meant before the cut.
inline uint32_t fuzz_room(const uint8_t* p)
{
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                 uint32_t(p[3]) << 24;
    uint32_t n = (v & 0x3FFFFF) >> (v >> 28);
    if (n >= 0x10000 && (v >> 22 & 7) != 7)
        n &= 0xFFFF;
    return n;
}

#endif
