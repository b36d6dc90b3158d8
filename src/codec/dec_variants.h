// The builds of the stream decoder for each instruction set, for the
// dispatch in dec_qvzlz and for the tests that hold each against the
// reference. All have dec_qvzlz's contract.
#ifndef UNQVZ_DEC_VARIANTS_H
#define UNQVZ_DEC_VARIANTS_H

#include <cstdint>

// The architecture's baseline: runs everywhere.
int32_t dec_qvzlz_plain(const uint8_t* src, uint8_t* dst, uint32_t srclen, uint32_t dstlen);

// AVX2 copies. Call only when dec_avx2_built() and plat_cpu_avx2() both
// hold; otherwise it is the plain build.
int32_t dec_qvzlz_avx2(const uint8_t* src, uint8_t* dst, uint32_t srclen, uint32_t dstlen);
bool dec_avx2_built();   // false where the compiler has no AVX2

#endif
