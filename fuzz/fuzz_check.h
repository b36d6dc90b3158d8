// What every fuzz target shares: a check that ends the process, whatever
// the build type, so that libFuzzer keeps the input and the replay test of
// the corpus fails. assert() would vanish in a Release build.
#ifndef UNQVZ_FUZZ_CHECK_H
#define UNQVZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                       \
        }                                                                                  \
    } while (0)

// For the targets' own fills and scans of buffers, whose comparisons guide
// nothing: without the coverage callbacks, which took three quarters of
// the dec target's time.
#if defined(__clang__)
#  define FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#  define FUZZ_NO_COVERAGE
#endif

#endif
