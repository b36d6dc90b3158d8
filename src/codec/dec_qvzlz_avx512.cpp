// The stream decoder with AVX-512 copies: every back-reference and every
// run of up to 63 bytes in one 64-byte move, a back-reference's repeating
// pattern by one byte permutation (VBMI), and each store masked to its
// command's length, so that nothing past it is written and nothing needs
// keeping. Compiled with AVX-512 and BMI2 enabled (the build adds the flags
// for this file alone) and called only on a CPU that has them. BMI2's shifts
// take their count in any register: without them gcc 12 ran short of
// registers, kept the loop's bounds on the stack and ran 7% slower.
#include "codec/dec_variants.h"

#if defined(UNQVZ_DEC_AVX512)

#if !defined(__AVX512F__) || !defined(__AVX512BW__) || !defined(__AVX512VBMI__) || !defined(__BMI2__)
#error "the AVX-512 build is compiled without AVX-512 F, BW, VBMI and BMI2"
#endif

#include <immintrin.h>

#include "codec/dec_kernel.h"

namespace {

// A back-reference's source is loaded as the 64 bytes that end with the
// QVZLZ_MAX_MATCH it may need, REF_BEHIND of them before it: so the load
// reaches less far into the stores just made before op, and measured 2 to
// 3% faster than one from the source itself. For distance x + 1, the
// permutation that repeats its x + 1 bytes over 64: byte k takes byte
// REF_BEHIND + k mod (x + 1). From distance QVZLZ_MAX_MATCH on the bytes
// stay in place.
constexpr size_t PATTERNS = QVZLZ_MAX_MATCH;
constexpr size_t REF_BEHIND = 64 - QVZLZ_MAX_MATCH;
static_assert(QVZLZ_MAX_MATCH <= 64, "a back-reference fits one move");

struct pattern_index {
    alignas(64) uint8_t at[PATTERNS][64];
};

// Computed by the compiler: code run at start-up must not need AVX-512.
constexpr pattern_index make_index()
{
    pattern_index t{};
    for (size_t x = 0; x < PATTERNS; x++)
        for (size_t k = 0; k < 64; k++)
            t.at[x][k] = uint8_t(REF_BEHIND + k % (x + 1));
    return t;
}

constexpr pattern_index pattern = make_index();

DEC_INLINE __m512i load64(const uint8_t* p)
{
    return _mm512_loadu_si512(p);
}

// The first n bytes of v at p (n < 64).
DEC_INLINE void store_n(uint8_t* p, __m512i v, size_t n)
{
    _mm512_mask_storeu_epi8(p, __mmask64((uint64_t(1) << n) - 1), v);
}

#if defined(__GNUC__)
#  define DEC_COLD __attribute__((noinline, cold))
#else
#  define DEC_COLD
#endif

// A run of 64 bytes or more, out of the way of the straight-line code; its
// last load masked too, as it may start at the run's end.
DEC_COLD void run_long(uint8_t* op, const uint8_t* from, size_t n)
{
    size_t k = 0;
    for (; n - k >= 64; k += 64)
        _mm512_storeu_si512(op + k, load64(from + k));
    __mmask64 m = __mmask64((uint64_t(1) << (n - k)) - 1);
    _mm512_mask_storeu_epi8(op + k, m, _mm512_maskz_loadu_epi8(m, from + k));
}

struct avx512_kit {
    static constexpr size_t SPILL = 0;       // every store masked to its command
    static constexpr size_t REACH = 64;      // more than a back-reference's load
    static constexpr size_t OVERREAD = 63;   // a short run's 64-byte load
    static constexpr size_t BEHIND = REF_BEHIND;

    struct keep_t {};

    static DEC_INLINE void run(uint8_t* op, const uint8_t* from, size_t n)
    {
        if (DEC_RARE(n >= 64)) {
            run_long(op, from, n);
            return;
        }
        store_n(op, load64(from), n);
    }

    // A back-reference fits one move, so there is no branch at all: its
    // distance is as random as the data.
    static DEC_INLINE void ref(uint8_t* op, size_t d, size_t len)
    {
        size_t x = d < PATTERNS ? d - 1 : PATTERNS - 1;
        __m512i idx = _mm512_load_si512(pattern.at[x]);
        // (the zero-masked form: gcc 12's plain one warns of an undefined
        // operand; with every bit of the mask set it is the same instruction)
        store_n(op, _mm512_maskz_permutexvar_epi8(~__mmask64(0), idx, load64(op - d - BEHIND)), len);
    }
};

}  // namespace

const dec_build dec_avx512 = {"AVX-512", decode<avx512_kit>, decode_part<avx512_kit>,
                              decode_span<avx512_kit>, dec_cpu_avx512};

#endif
