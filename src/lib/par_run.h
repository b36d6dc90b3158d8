// One stream on several threads through the parallel decoder
// (codec/dec_par.h): the one driver of its threads and of how they wait,
// for the library's qvz_decode_threads and for the tools alike.
#ifndef UNQVZ_LIB_PAR_RUN_H
#define UNQVZ_LIB_PAR_RUN_H

#include <cstdint>

#include "codec/dec_par.h"

// From this output size on a stream is decoded on threads: below it the
// threads' start, the rings' first touch and the chunks' heads cost about
// what they save (on 15 threads, bench_dec --par --mib 8 gave 0.94 times
// dec_qvzlz, --mib 16 gave 1.89 times).
constexpr uint32_t PAR_MIN = uint32_t(16) << 20;
constexpr unsigned PAR_MAX_THREADS = 64;

// Runs p's tasks on the calling thread and on up to threads - 1 more (those
// that cannot be started are left out) until the output is final, then
// gives dpar_result(p). A thread with no task at hand asks again a few
// hundred times, as the next is often microseconds away, then sleeps until
// another has done one.
int32_t par_run(dpar* p, unsigned threads);

#endif
