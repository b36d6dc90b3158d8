// The builds of the stream decoder for each instruction set, for the
// dispatch in dec_qvzlz and ds_run and for the tests that hold each against
// the reference. All have dec_qvzlz's contract.
#ifndef UNQVZ_DEC_VARIANTS_H
#define UNQVZ_DEC_VARIANTS_H

#include <cstddef>
#include <cstdint>

struct dec_stream;

// The architecture's baseline: runs everywhere.
int32_t dec_qvzlz_plain(const uint8_t* src, uint8_t* dst, uint32_t srclen, uint32_t dstlen);

// AVX2 copies. Call only when dec_avx2_built() and dec_cpu_avx2() both
// hold; otherwise it is the plain build.
int32_t dec_qvzlz_avx2(const uint8_t* src, uint8_t* dst, uint32_t srclen, uint32_t dstlen);
bool dec_avx2_built();   // false where the compiler has no AVX2

// AVX-512 copies (F, BW and VBMI, with BMI2). Call only when
// dec_avx512_built() and dec_cpu_avx512() both hold; otherwise it is the
// AVX2 build.
int32_t dec_qvzlz_avx512(const uint8_t* src, uint8_t* dst, uint32_t srclen, uint32_t dstlen);
bool dec_avx512_built();   // false where the compiler has no AVX-512

// What this CPU and its system run (dec_cpu.cpp): 1 or 0.
int dec_cpu_avx2();
int dec_cpu_avx512();   // F, BW, VBMI and BMI2, with the state of ZMM and the mask registers

// ds_run's decoding for each build: groups as far as the input at hand and
// the output buffer allow, leaving the rest of the input in place.
int32_t ds_part_plain(dec_stream* s);
int32_t ds_part_avx2(dec_stream* s);     // as dec_qvzlz_avx2
int32_t ds_part_avx512(dec_stream* s);   // as dec_qvzlz_avx512

// The parallel decoder's chunks for each build (decode_span in dec_kernel.h):
// from (*pi, *po) up to the group at i_stop and the output position o_end,
// over a path that a parse has found valid, reading no byte before o_known.
void dec_span_plain(const uint8_t* src, uint8_t* out, size_t srclen, size_t* pi, size_t* po,
                    size_t i_stop, size_t o_end, size_t o_known);
void dec_span_avx2(const uint8_t* src, uint8_t* out, size_t srclen, size_t* pi, size_t* po,
                   size_t i_stop, size_t o_end, size_t o_known);   // as dec_qvzlz_avx2
void dec_span_avx512(const uint8_t* src, uint8_t* out, size_t srclen, size_t* pi, size_t* po,
                     size_t i_stop, size_t o_end, size_t o_known);   // as dec_qvzlz_avx512

typedef void (*dec_span_fn)(const uint8_t* src, uint8_t* out, size_t srclen, size_t* pi,
                            size_t* po, size_t i_stop, size_t o_end, size_t o_known);

struct dec_build {
    const char* name;
    int32_t (*whole)(const uint8_t* src, uint8_t* dst, uint32_t srclen, uint32_t dstlen);
    int32_t (*part)(dec_stream* s);
    dec_span_fn span;
};

// ds_run with the loop of a given build, for the tests of each.
int32_t ds_run_with(dec_stream* s, int32_t (*part)(dec_stream*));

// The builds that run on this machine, the baseline first and the one that
// dec_qvzlz and ds_run use last; *n is their number.
const dec_build* dec_builds(size_t* n);

#endif
