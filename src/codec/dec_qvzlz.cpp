#include "codec/dec_qvzlz.h"

#include <atomic>

#include "codec/dec_kernel.h"
#include "codec/dec_variants.h"

namespace {

DEC_INLINE void copy16(uint8_t* d, const uint8_t* s)
{
    memcpy(d, s, 16);
}

// Copies of 16 bytes, which every target does in one or two moves.
struct plain_kit {
    static constexpr size_t SPILL = 48;      // a back-reference's 48-byte copy
    static constexpr size_t REACH = SPILL;   // its loads end within it too
    static constexpr size_t OVERREAD = 15;   // a run's last 16-byte load
    static constexpr size_t BEHIND = 0;      // loads start at the source

    struct keep_t {
        uint8_t b[SPILL];
    };
    static DEC_INLINE keep_t keep_load(const uint8_t* p)
    {
        keep_t k;
        memcpy(k.b, p, SPILL);
        return k;
    }
    static DEC_INLINE void keep_store(uint8_t* p, const keep_t& k) { memcpy(p, k.b, SPILL); }

    static DEC_INLINE void run(uint8_t* op, const uint8_t* from, size_t n)
    {
        copy16(op, from);
        if (DEC_RARE(n > 16)) {
            for (size_t k = 16; k < n; k += 16)
                copy16(op + k, from + k);
        }
    }

    static DEC_INLINE void ref(uint8_t* op, size_t d, size_t len)
    {
        const uint8_t* m = op - d;
        if (DEC_RARE(d < 16)) {
            // The pattern repeats within a 16-byte move: byte by byte.
            for (size_t k = 0; k < len; k++)
                op[k] = m[k];
            return;
        }
        // In order: with 16 <= d < len a move reads what the one before wrote.
        // All three, whatever the length: a branch on it costs more.
        copy16(op, m);
        copy16(op + 16, m + 16);
        copy16(op + 32, m + 32);
    }
};

int runs_everywhere()
{
    return 1;
}

}  // namespace

const dec_build dec_plain = {"plain", decode<plain_kit>, decode_part<plain_kit>,
                             decode_span<plain_kit>, runs_everywhere};

// The builds compiled in, each needing what the one before it needs.
static const dec_build* const built[] = {
    &dec_plain,
#if defined(UNQVZ_DEC_AVX2)
    &dec_avx2,
#endif
#if defined(UNQVZ_DEC_AVX512)
    &dec_avx512,
#endif
#if defined(UNQVZ_DEC_SIMD128)
    &dec_simd128,
#endif
};

const dec_build* const* dec_builds(size_t* n)
{
    // Told once, without a guarded static (the library needs no C++
    // runtime); threads that race here compute the same answer.
    static std::atomic<size_t> here{0};
    size_t k = here.load(std::memory_order_relaxed);
    if (k == 0) {
        k = 1;
        while (k < sizeof built / sizeof *built && built[k]->runs())
            k++;
        here.store(k, std::memory_order_relaxed);
    }
    *n = k;
    return built;
}

// The build for this machine.
int32_t dec_qvzlz(const uint8_t* src, uint8_t* dst, uint32_t srclen, uint32_t dstlen)
{
    size_t n;
    return dec_builds(&n)[n - 1]->whole(src, dst, srclen, dstlen);
}
