// The builds of the stream decoder for each instruction set, for the
// dispatch in dec_qvzlz and ds_run and for the tests that hold each against
// the reference. All have dec_qvzlz's contract.
#ifndef UNQVZ_DEC_VARIANTS_H
#define UNQVZ_DEC_VARIANTS_H

#include <cstddef>
#include <cstdint>

struct dec_stream;

typedef void (*dec_span_fn)(const uint8_t* src, uint8_t* out, size_t srclen, size_t* pi,
                            size_t* po, size_t i_stop, size_t o_end, size_t o_known);

// One build, all with dec_qvzlz's contract: the loop on whole buffers; the
// stream decoder's, for ds_run (groups as far as the input at hand and the
// output buffer allow, leaving the rest of the input in place); the
// parallel decoder's chunks (decode_span in dec_kernel.h: from (*pi, *po)
// up to the group at i_stop and the output position o_end, over a path
// that a parse has found valid, reading no byte before o_known); and
// whether this CPU and its system run it (dec_cpu.cpp).
struct dec_build {
    const char* name;
    int32_t (*whole)(const uint8_t* src, uint8_t* dst, uint32_t srclen, uint32_t dstlen);
    int32_t (*part)(dec_stream* s);
    dec_span_fn span;
    int (*runs)();
};

// The architecture's baseline, 16-byte copies: runs everywhere.
extern const dec_build dec_plain;
// The others exist where the build compiles their file with their
// instruction set, as it says by defining UNQVZ_DEC_AVX2 and
// UNQVZ_DEC_AVX512 for the library. AVX2: one 32-byte move a command.
// AVX-512 (F, BW and VBMI, with BMI2): one 64-byte masked move a command.
extern const dec_build dec_avx2;
extern const dec_build dec_avx512;
// WebAssembly's SIMD128, where the build targets it (UNQVZ_DEC_SIMD128):
// 16-byte moves, a near back-reference's pattern by one shuffle.
extern const dec_build dec_simd128;

int dec_cpu_avx2();
int dec_cpu_avx512();   // F, BW, VBMI and BMI2, with the state of ZMM and the mask registers

// ds_run with the loop of a given build, for the tests of each: ds_run is
// this with the build dec_qvzlz uses.
int32_t ds_run_with(dec_stream* s, int32_t (*part)(dec_stream*));

// The builds that run on this machine, the baseline first and the one that
// dec_qvzlz and ds_run use last; *n is their number.
const dec_build* const* dec_builds(size_t* n);

#endif
