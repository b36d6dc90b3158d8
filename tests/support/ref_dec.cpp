#include "ref_dec.h"

#include "common/status.h"

// The stream is a run of command groups: a flag byte holding four 2-bit
// command codes, low bits first, followed by the operands of its commands.
//
//   code 0  skip:          N, then N bytes passed over; ends the group
//   code 1  literal:       one byte
//   code 2  back-reference: DDDDDDDD DDDLLLLL, distance field + 1,
//                           length field + 4
//   code 3  literal run:   N, then N bytes
//
// A zero flag byte read when the output is full is the end mark.
//
// State: i is the next unread input byte, o the number of bytes written.
// Every test comes before a command writes anything, so a failing command
// leaves dst untouched past o. Both cursors are 64-bit: with 32-bit lengths
// of any value no sum in a test can wrap.
int32_t ref_dec_qvzlz(const uint8_t* src, uint8_t* dst, uint32_t srclen, uint32_t dstlen)
{
    if (!src || !dst)
        return ERR_BAD_ARG;

    uint64_t i = 0;
    uint64_t o = 0;

    for (;;) {
        if (i >= srclen)
            return ERR_OVERRUN;
        unsigned f = src[i++];
        if (f == 0 && o == dstlen)
            return ST_OK;

        for (int k = 0; k < 4; k++, f >>= 2) {
            // Every command needs its first operand and one byte after it.
            if (i + 2 > srclen)
                return ERR_OVERRUN;

            unsigned code = f & 3;
            if (code == 0) {
                i += 1 + uint64_t(src[i]);   // tested at the next group start
                break;
            }
            if (code == 2) {
                uint64_t d = ((uint64_t(src[i]) << 3) | (src[i + 1] >> 5)) + 1;
                uint64_t len = (src[i + 1] & 0x1F) + 4;
                if (o < d)
                    return ERR_BAD_REF;
                if (o + len > dstlen)
                    return ERR_OVERRUN;
                i += 2;
                // Byte by byte: with d < len the copy reads what it wrote.
                for (uint64_t end = o + len; o < end; o++)
                    dst[o] = dst[o - d];
                continue;
            }
            uint64_t n = 1;
            if (code == 3)
                n = src[i++];
            // A literal must leave at least one input byte after it.
            if (i + n >= srclen)
                return ERR_OVERRUN;
            if (o + n > dstlen)
                return ERR_OVERRUN;
            for (uint64_t end = i + n; i < end; i++)
                dst[o++] = src[i];
        }
    }
}
