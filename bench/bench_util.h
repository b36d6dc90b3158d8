// What the benchmarks share: reading a whole file, and a clock.
#ifndef UNQVZ_BENCH_UTIL_H
#define UNQVZ_BENCH_UTIL_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

typedef std::vector<uint8_t> bytes;

inline bool read_file(const char* path, bytes* out)
{
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    uint8_t buf[1 << 16];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0)
        out->insert(out->end(), buf, buf + got);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// Seconds on a steady clock.
inline double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

#endif
