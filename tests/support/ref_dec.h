// The plain stream decoder: every test before every command, byte-by-byte
// copies. It is the decoder's contract written out as a loop, kept for the
// differential test and the decode benchmark to hold dec_qvzlz against.
#ifndef UNQVZ_REF_DEC_H
#define UNQVZ_REF_DEC_H

#include <cstdint>

// Same arguments, results and effects on dst as dec_qvzlz.
int32_t ref_dec_qvzlz(const uint8_t* src, uint8_t* dst, uint32_t srclen, uint32_t dstlen);

#endif
