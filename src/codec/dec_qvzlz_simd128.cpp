// The stream decoder with WebAssembly's 128-bit SIMD: 16-byte moves as the
// plain build makes them, and a back-reference closer than 16 bytes by a
// byte shuffle of its pattern instead of byte by byte. Compiled where the
// build targets WebAssembly with SIMD128 (-msimd128); an engine without it
// refuses the whole module, so what runs it has it.
#include "codec/dec_variants.h"

#if defined(UNQVZ_DEC_SIMD128)

#if !defined(__wasm_simd128__)
#error "the SIMD128 build is compiled without SIMD128"
#endif

#include <wasm_simd128.h>

#include "codec/dec_kernel.h"

namespace {

// For distance d below 16, the shuffle that repeats its d bytes over 16
// (byte k takes byte k mod d), and the least multiple of d that is 16 or
// more: the bytes from 16 on repeat those that far back, all written by
// then.
struct patterns {
    alignas(16) uint8_t mask[16][16];
    uint8_t back[16];
};

constexpr patterns make_patterns()
{
    patterns t{};
    for (int d = 1; d < 16; d++) {
        for (int k = 0; k < 16; k++)
            t.mask[d][k] = uint8_t(k % d);
        t.back[d] = uint8_t((16 + d - 1) / d * d);
    }
    return t;
}

constexpr patterns pattern = make_patterns();

DEC_INLINE v128_t load16(const uint8_t* p)
{
    return wasm_v128_load(p);
}

DEC_INLINE void store16(uint8_t* p, v128_t v)
{
    wasm_v128_store(p, v);
}

struct simd128_kit {
    static constexpr size_t SPILL = 48;      // a back-reference's 48-byte copy
    static constexpr size_t REACH = SPILL;   // its loads end within it too
    static constexpr size_t OVERREAD = 15;   // a run's last 16-byte load
    static constexpr size_t BEHIND = 0;      // loads start at the source

    struct keep_t {
        v128_t a, b, c;
    };
    static DEC_INLINE keep_t keep_load(const uint8_t* p)
    {
        return {load16(p), load16(p + 16), load16(p + 32)};
    }
    static DEC_INLINE void keep_store(uint8_t* p, const keep_t& k)
    {
        store16(p, k.a);
        store16(p + 16, k.b);
        store16(p + 32, k.c);
    }

    static DEC_INLINE void run(uint8_t* op, const uint8_t* from, size_t n)
    {
        store16(op, load16(from));
        if (DEC_RARE(n > 16)) {
            for (size_t k = 16; k < n; k += 16)
                store16(op + k, load16(from + k));
        }
    }

    // All three moves, whatever the length: a branch on it costs more. A
    // distance under 16 has its first 16 bytes by the shuffle, the rest from
    // a multiple of d back, in order. (The shuffle for every distance, the
    // identity from 16 on, measured 2% slower than this branch.)
    static DEC_INLINE void ref(uint8_t* op, size_t d, size_t)
    {
        const uint8_t* m = op - d;
        size_t back = d;
        if (DEC_RARE(d < 16)) {
            store16(op, wasm_i8x16_swizzle(load16(m), load16(pattern.mask[d])));
            back = pattern.back[d];
        } else {
            store16(op, load16(m));
        }
        store16(op + 16, load16(op + 16 - back));
        store16(op + 32, load16(op + 32 - back));
    }
};

int runs_where_built()
{
    return 1;
}

}  // namespace

const dec_build dec_simd128 = {"SIMD128", decode<simd128_kit>, decode_part<simd128_kit>,
                               decode_span<simd128_kit>, runs_where_built};

#endif
