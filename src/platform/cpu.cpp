// What the CPU offers beyond the architecture's baseline. The test differs
// by compiler, not by operating system, so both platforms share this file.
#include "platform/platform.h"

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))

#include <intrin.h>

// AVX2 needs the CPU's flag and the system's saving of the YMM registers.
int plat_cpu_avx2()
{
    int r[4];
    __cpuid(r, 0);
    if (r[0] < 7)
        return 0;
    __cpuid(r, 1);
    bool osxsave = (r[2] >> 27) & 1;
    bool avx = (r[2] >> 28) & 1;
    if (!osxsave || !avx || (_xgetbv(0) & 6) != 6)
        return 0;
    __cpuidex(r, 7, 0);
    return (r[1] >> 5) & 1;
}

#elif (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))

// The compiler's test covers the system's saving of the YMM registers too.
int plat_cpu_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? 1 : 0;
}

#else

int plat_cpu_avx2()
{
    return 0;
}

#endif
