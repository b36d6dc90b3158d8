// What the CPU offers beyond the architecture's baseline, for the choice of
// the decoder's build. The test differs by compiler, not by operating
// system: one file for every platform, in the library.
#include "codec/dec_variants.h"

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))

#include <intrin.h>

// Leaf 7's feature bits (EBX, ECX) when the CPU and the system support the
// XSAVE state whose XCR0 bits are all in xcr0, else zeros.
static void leaf7(unsigned long long xcr0, int* ebx, int* ecx)
{
    int r[4];
    *ebx = 0;
    *ecx = 0;
    __cpuid(r, 0);
    if (r[0] < 7)
        return;
    __cpuid(r, 1);
    bool osxsave = (r[2] >> 27) & 1;
    bool avx = (r[2] >> 28) & 1;
    if (!osxsave || !avx || (_xgetbv(0) & xcr0) != xcr0)
        return;
    __cpuidex(r, 7, 0);
    *ebx = r[1];
    *ecx = r[2];
}

// AVX2 needs the CPU's flag and the system's saving of the YMM registers
// (XCR0 bits 1 and 2).
int dec_cpu_avx2()
{
    int ebx, ecx;
    leaf7(0x6, &ebx, &ecx);
    return (ebx >> 5) & 1;
}

// AVX-512 needs the opmask and all 32 ZMM registers saved too (bits 5 to
// 7); F is EBX bit 16, BW bit 30, VBMI ECX bit 1, and BMI2 EBX bit 8.
int dec_cpu_avx512()
{
    int ebx, ecx;
    leaf7(0xE6, &ebx, &ecx);
    return ((ebx >> 16) & 1) && ((ebx >> 30) & 1) && ((ecx >> 1) & 1) && ((ebx >> 8) & 1);
}

#elif (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))

// The compiler's test covers the system's saving of the registers too.
int dec_cpu_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? 1 : 0;
}

int dec_cpu_avx512()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("bmi2")
               ? 1
               : 0;
}

#else

int dec_cpu_avx2()
{
    return 0;
}

int dec_cpu_avx512()
{
    return 0;
}

#endif
