// The stream decoder with AVX2 copies: every command in one 32-byte move
// (a back-reference's last bytes in one of 4 more), a back-reference's
// repeating pattern by byte shuffles. Compiled with AVX2 enabled (the build
// adds the flag for this file alone) and called only on a CPU that has it.
#include "codec/dec_variants.h"

#if defined(UNQVZ_DEC_AVX2)

#if !defined(__AVX2__)
#error "the AVX2 build is compiled without AVX2"
#endif

#include <immintrin.h>

#include "codec/dec_kernel.h"

namespace {

// For distance x + 1 (x < 32), the shuffle that repeats its x + 1 bytes
// over 32: byte k takes byte k mod (x + 1), from the low 16 (lo) or the high
// 16 (hi) of the source, each copied into both lanes.
struct pattern_masks {
    alignas(32) uint8_t lo[32][32];
    alignas(32) uint8_t hi[32][32];
};

// Computed by the compiler: code run at start-up must not need AVX2.
constexpr pattern_masks make_masks()
{
    pattern_masks t{};
    for (int x = 0; x < 32; x++)
        for (int k = 0; k < 32; k++) {
            int q = k % (x + 1);
            t.lo[x][k] = q < 16 ? uint8_t(q) : 0x80;
            t.hi[x][k] = q < 16 ? 0x80 : uint8_t(q - 16);
        }
    return t;
}

constexpr pattern_masks masks = make_masks();

DEC_INLINE __m256i load32(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

DEC_INLINE void store32(uint8_t* p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// The rare rest of a long run, out of the way of the straight-line code.
#if defined(__GNUC__)
#  define DEC_COLD __attribute__((noinline, cold))
#else
#  define DEC_COLD
#endif

DEC_COLD void run_rest(uint8_t* op, const uint8_t* from, size_t n)
{
    for (size_t k = 32; k < n; k += 32)
        store32(op + k, load32(from + k));
}

// For distance d below 4, the least multiple of d that is 4 or more.
constexpr uint8_t period4[4] = {0, 4, 4, 6};

struct avx2_kit {
    static constexpr size_t SPILL = 32;      // a run's 32-byte move, at most
    static constexpr size_t REACH = SPILL;   // its loads end within it too
    static constexpr size_t OVERREAD = 31;   // a run's last 32-byte load
    static constexpr size_t BEHIND = 0;      // loads start at the source

    typedef __m256i keep_t;
    static DEC_INLINE keep_t keep_load(const uint8_t* p) { return load32(p); }
    static DEC_INLINE void keep_store(uint8_t* p, keep_t k) { store32(p, k); }

    static DEC_INLINE void run(uint8_t* op, const uint8_t* from, size_t n)
    {
        store32(op, load32(from));
        if (DEC_RARE(n > 32))
            run_rest(op, from, n);
    }

    // Distances of 32 and more take the 32 bytes as they are (the masks of
    // x = 31 keep every byte in place); shorter ones repeat their pattern.
    // No branch on the distance: its value is as random as the data.
    static DEC_INLINE void ref(uint8_t* op, size_t d, size_t)
    {
        const uint8_t* m = op - d;
        size_t x = d <= 32 ? d - 1 : 31;
        __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m)));
        __m256i hi =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + 16)));
        __m256i v = _mm256_or_si256(
            _mm256_shuffle_epi8(lo, _mm256_load_si256(reinterpret_cast<const __m256i*>(masks.lo[x]))),
            _mm256_shuffle_epi8(hi, _mm256_load_si256(reinterpret_cast<const __m256i*>(masks.hi[x]))));
        store32(op, v);
        // Bytes 32 to 35, which lengths of 33 to 35 need, always: they
        // repeat those a multiple of d back, among the 32 just written or
        // before them, so no branch on the length either. (Past len they
        // are spill.)
        static_assert(QVZLZ_MAX_MATCH <= 32 + 4, "a back-reference fits 36 bytes");
        size_t back = d < 4 ? period4[d] : d;
        uint32_t t;
        memcpy(&t, op + 32 - back, 4);
        memcpy(op + 32, &t, 4);
    }
};

}  // namespace

const dec_build dec_avx2 = {"AVX2", decode<avx2_kit>, decode_part<avx2_kit>,
                            decode_span<avx2_kit>, dec_cpu_avx2};

#endif
