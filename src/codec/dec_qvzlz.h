#ifndef UNQVZ_DEC_QVZLZ_H
#define UNQVZ_DEC_QVZLZ_H

#include <cstdint>

// Decodes the stream src[0 .. srclen-1] into dst[0 .. dstlen-1].
//
// Returns 0 when the stream fills dst exactly and then carries its end
// mark; -501 when src or dst is null; -504 when a back-reference reaches
// before dst[0]; -505 when the input runs out or the output would pass
// dstlen. On failure dst holds the output of the commands completed before
// the failing one, and every byte after it is as the caller left it.
int32_t dec_qvzlz(const uint8_t* src, uint8_t* dst, uint32_t srclen, uint32_t dstlen);

#endif
