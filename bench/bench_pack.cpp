// Packing benchmark: the encoder's levels on the same data, beside LZ4 (its
// default and level 9) and zlib at level 6 for context. Each stream is
// decoded and compared with the input before anything is reported. Methods
// take turns within each round, and each reports the median of its rounds.
//
//   bench_pack [--rounds N] [--levels 1,6,9] [--adversarial [--mib N]]
//              [--segmented] FILE...
//
// Prints, per input and method, the packed size, the ratio (input /
// packed), the size against level 9, MB/s of input (10^6 bytes per second)
// and, for the encoder, the most memory it had allocated at once beyond
// its input and output (where the build counts allocations).
//
// --adversarial adds inputs made here that are hard for a parse or a match
// finder (16 MiB each, or N MiB): a binary de Bruijn sequence, records of
// XXXX and a counter (the finder's tree for XXXX grows deep), zeros, a
// period of two bytes, and a random block of 2049 bytes repeated (just out
// of the window's reach). It ends with a table of each level's speed on
// them against its speed on the first FILE.
//
// --segmented adds, for each level, the input encoded in segments one
// after another on one thread (what the packer's threads each do), and
// prints what a boundary between segments costs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "codec/dec_qvzlz.h"
#include "codec/enc_qvzlz.h"
#include "debruijn.h"

#ifdef BENCH_HAVE_LZ4
#  include <lz4.h>
#  include <lz4hc.h>
#endif
#ifdef BENCH_HAVE_ZLIB
#  include <zlib.h>
#endif

// The link wraps malloc and its kin (CMake passes --wrap), so that the
// encoder's allocations, all made with them, are counted here; what the
// C++ runtime and other libraries allocate goes around the count.
#ifdef BENCH_COUNT_ALLOC
#  include <malloc.h>

#  include <atomic>

// Atomic, as the runs on several threads allocate too (their memory is
// not what is reported).
static std::atomic<size_t> alloc_now, alloc_peak;

static void alloc_add(void* p)
{
    if (p) {
        size_t now = alloc_now += malloc_usable_size(p);
        size_t peak = alloc_peak;
        while (now > peak && !alloc_peak.compare_exchange_weak(peak, now)) {
        }
    }
}

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t k, size_t n);
void* __real_realloc(void* p, size_t n);
void __real_free(void* p);

void* __wrap_malloc(size_t n)
{
    void* p = __real_malloc(n);
    alloc_add(p);
    return p;
}

void* __wrap_calloc(size_t k, size_t n)
{
    void* p = __real_calloc(k, n);
    alloc_add(p);
    return p;
}

void* __wrap_realloc(void* p, size_t n)
{
    size_t old = p ? malloc_usable_size(p) : 0;
    void* q = __real_realloc(p, n);
    if (q || n == 0)
        alloc_now -= old;
    alloc_add(q);
    return q;
}

void __wrap_free(void* p)
{
    if (p)
        alloc_now -= malloc_usable_size(p);
    __real_free(p);
}
}
#endif

namespace {

// Runs fn and returns the most it had allocated at once, or -1.
double peak_mib(const std::function<bool()>& fn)
{
#ifdef BENCH_COUNT_ALLOC
    size_t base = alloc_now;
    alloc_peak = alloc_now.load();
    fn();
    return double(alloc_peak - base) / 1048576.0;
#else
    fn();
    return -1;
#endif
}

struct method {
    std::string name;
    int level = 0;        // the encoder's level, 0 for the others
    bool segmented = false;
    unsigned threads = 0;  // segments on this many threads, 0 for the others
    // Packs data into out; false on failure.
    std::function<bool(const bytes& data, bytes* out)> pack;
    // Gives data back from the packed bytes into back (data-sized).
    std::function<bool(const bytes& packed, bytes* back)> unpack;
    std::vector<double> seconds;
    size_t size = 0;
    double mib = -1;      // encoder: working memory at its peak
    double mbs = 0;
};

bool unpack_qvz(const bytes& p, bytes* back)
{
    return dec_qvzlz(p.data(), back->data(), uint32_t(p.size()), uint32_t(back->size())) == 0;
}

method level(int lv)
{
    method m;
    m.name = "qvz -" + std::to_string(lv);
    m.level = lv;
    m.pack = [lv](const bytes& d, bytes* out) {
        out->resize(enc_qvzlz_bound(d.size()));
        size_t n = 0;
        int32_t st = enc_qvzlz(d.data(), d.size(), lv, out->data(), out->size(), &n, nullptr);
        out->resize(n);
        return st == 0;
    };
    m.unpack = unpack_qvz;
    return m;
}

// The segments one after another, joined; the memory counted is that of
// the largest segment call.
method segmented(int lv)
{
    method m;
    m.name = "qvz -" + std::to_string(lv) + " seg";
    m.level = lv;
    m.segmented = true;
    m.pack = [lv](const bytes& d, bytes* out) {
        size_t n = d.size(), total = 0;
        out->resize(enc_qvzlz_bound(n) + (n / ENC_SEGMENT + 1) * 16);
        for (size_t at = 0; at < n; at += ENC_SEGMENT) {
            size_t len = 0;
            if (enc_qvzlz_segment(d.data(), n, at, lv, out->data() + total, out->size() - total,
                                  &len, nullptr) != 0)
                return false;
            total += len;
        }
        out->resize(total);
        return true;
    };
    m.unpack = unpack_qvz;
    return m;
}

// The segments on t threads at once, each taking the next segment left;
// the same bytes as segmented(lv), whatever t.
method threaded(int lv, unsigned t)
{
    method m;
    m.name = "qvz -" + std::to_string(lv) + " T" + std::to_string(t);
    m.level = lv;
    m.threads = t;
    m.pack = [lv, t](const bytes& d, bytes* out) {
        size_t n = d.size(), count = (n + ENC_SEGMENT - 1) / ENC_SEGMENT;
        std::vector<bytes> parts(count);
        std::atomic<size_t> next{0};
        std::atomic<bool> ok{true};
        auto work = [&] {
            for (size_t k; (k = next++) < count;) {
                bytes& p = parts[k];
                p.resize(enc_qvzlz_segment_bound(n, k * ENC_SEGMENT));
                size_t len = 0;
                if (enc_qvzlz_segment(d.data(), n, k * ENC_SEGMENT, lv, p.data(), p.size(),
                                      &len, nullptr) != 0)
                    ok = false;
                p.resize(len);
            }
        };
        std::vector<std::thread> pool;
        for (unsigned k = 1; k < t; k++)
            pool.emplace_back(work);
        work();
        for (std::thread& th : pool)
            th.join();
        out->clear();
        for (const bytes& p : parts)
            out->insert(out->end(), p.begin(), p.end());
        return ok.load();
    };
    m.unpack = unpack_qvz;
    return m;
}

std::vector<method> others()
{
    std::vector<method> v;
#ifdef BENCH_HAVE_LZ4
    for (int lz : {0, 9}) {
        method m;
        m.name = lz ? "lz4 -9" : "lz4 -1";
        m.pack = [lz](const bytes& d, bytes* out) {
            out->resize(size_t(LZ4_compressBound(int(d.size()))));
            const char* s = reinterpret_cast<const char*>(d.data());
            char* o = reinterpret_cast<char*>(out->data());
            int n = lz ? LZ4_compress_HC(s, o, int(d.size()), int(out->size()), lz)
                       : LZ4_compress_default(s, o, int(d.size()), int(out->size()));
            out->resize(size_t(n > 0 ? n : 0));
            return n > 0;
        };
        m.unpack = [](const bytes& p, bytes* back) {
            int n = LZ4_decompress_safe(reinterpret_cast<const char*>(p.data()),
                                        reinterpret_cast<char*>(back->data()), int(p.size()),
                                        int(back->size()));
            return n == int(back->size());
        };
        v.push_back(m);
    }
#endif
#ifdef BENCH_HAVE_ZLIB
    method z;
    z.name = "zlib -6";
    z.pack = [](const bytes& d, bytes* out) {
        uLongf n = compressBound(uLong(d.size()));
        out->resize(n);
        bool ok = compress2(out->data(), &n, d.data(), uLong(d.size()), 6) == Z_OK;
        out->resize(ok ? n : 0);
        return ok;
    };
    z.unpack = [](const bytes& p, bytes* back) {
        uLongf n = uLongf(back->size());
        return uncompress(back->data(), &n, p.data(), uLong(p.size())) == Z_OK &&
               n == back->size();
    };
    v.push_back(z);
#endif
    return v;
}

// ------------------------------------------------------------ hard inputs

// XXXX and a three-byte counter, low byte first, over and over. Every
// record starts with the same four bytes and differs from the last one
// only in the counter, which keeps the finder's tree for XXXX a long chain.
bytes counter(size_t n)
{
    bytes v;
    v.reserve(n + 7);
    for (uint32_t c = 0; v.size() < n; c = (c + 1) & 0xFFFFFF) {
        for (int k = 0; k < 4; k++)
            v.push_back('X');
        for (int k = 0; k < 3; k++)
            v.push_back(uint8_t(c >> (8 * k)));
    }
    v.resize(n);
    return v;
}

bytes repeated_block(size_t n)
{
    bytes block(2049), v(n);
    uint32_t s = 1;
    for (uint8_t& b : block) {
        s = s * 1664525u + 1013904223u;
        b = uint8_t(s >> 24);
    }
    for (size_t k = 0; k < n; k++)
        v[k] = block[k % block.size()];
    return v;
}

struct input {
    std::string name;
    bytes data;
};

std::vector<input> adversarial(size_t n)
{
    bytes period(n);
    for (size_t k = 0; k < n; k++)
        period[k] = k % 2 ? 0x55 : 0xAA;
    return {{"de Bruijn", debruijn(n, 24)},
            {"XXXX counter", counter(n)},
            {"zeros", bytes(n, 0)},
            {"period 2", period},
            {"2049 block", repeated_block(n)}};
}

std::vector<int> parse_levels(const char* p)
{
    std::vector<int> v;
    while (*p) {
        v.push_back(atoi(p));
        p += strcspn(p, ",");
        p += *p == ',';
    }
    return v;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 3;
    size_t mib = 16;
    bool hard = false, seg = false;
    std::vector<int> levels = {1, ENC_LEVEL_DEFAULT, ENC_LEVEL_MAX};
    std::vector<int> threads;
    std::vector<const char*> files;
    for (int a = 1; a < argc; a++) {
        if (!strcmp(argv[a], "--rounds") && a + 1 < argc)
            rounds = atoi(argv[++a]);
        else if (!strcmp(argv[a], "--levels") && a + 1 < argc)
            levels = parse_levels(argv[++a]);
        else if (!strcmp(argv[a], "--mib") && a + 1 < argc)
            mib = size_t(atoi(argv[++a]));
        else if (!strcmp(argv[a], "--adversarial"))
            hard = true;
        else if (!strcmp(argv[a], "--segmented"))
            seg = true;
        else if (!strcmp(argv[a], "--threads") && a + 1 < argc)
            threads = parse_levels(argv[++a]);
        else
            files.push_back(argv[a]);
    }
    if ((files.empty() && !hard) || rounds < 1 || mib < 1) {
        fprintf(stderr,
                "usage: bench_pack [--rounds N] [--levels 1,6,9] [--adversarial [--mib N]] "
                "[--segmented] [--threads 1,2,4] FILE...\n");
        return 2;
    }

    std::vector<input> inputs;
    for (const char* file : files) {
        input in = {file, {}};
        if (!read_file(file, &in.data) || in.data.empty()) {
            fprintf(stderr, "bench_pack: cannot read %s\n", file);
            return 1;
        }
        inputs.push_back(in);
    }
    if (hard)
        for (input& in : adversarial(mib << 20))
            inputs.push_back(in);

    std::vector<std::vector<method>> results;
    for (const input& in : inputs) {
        const bytes& data = in.data;
        std::vector<method> ms;
        for (int lv : levels) {
            ms.push_back(level(lv));
            if (seg)
                ms.push_back(segmented(lv));
            for (int t : threads)
                ms.push_back(threaded(lv, unsigned(t)));
        }
        for (method& m : others())
            ms.push_back(m);

        bytes out, back(data.size());
        for (int r = 0; r < rounds; r++) {
            for (size_t k = 0; k < ms.size(); k++) {
                method& m = ms[(k + size_t(r)) % ms.size()];
                double t0 = now();
                bool ok = m.pack(data, &out);
                m.seconds.push_back(now() - t0);
                std::fill(back.begin(), back.end(), 0);
                if (!ok || !m.unpack(out, &back) || back != data) {
                    fprintf(stderr, "bench_pack: %s: %s does not restore the data\n",
                            in.name.c_str(), m.name.c_str());
                    return 1;
                }
                m.size = out.size();
            }
        }
        // Memory once more, outside the timed rounds; one thread's own.
        for (method& m : ms)
            if (m.level && !m.threads)
                m.mib = peak_mib([&] { return m.pack(data, &out); });

        size_t best = 0;
        for (const method& m : ms)
            if (m.level == ENC_LEVEL_MAX && !m.segmented)
                best = m.size;
        printf("%s: %zu bytes, %d round%s, median\n", in.name.c_str(), data.size(), rounds,
               rounds == 1 ? "" : "s");
        printf("  %-12s %12s %7s %9s %9s %9s\n", "method", "packed", "ratio", "vs -9", "MB/s",
               "peak MiB");
        for (method& m : ms) {
            std::sort(m.seconds.begin(), m.seconds.end());
            double t = m.seconds[m.seconds.size() / 2];
            m.mbs = double(data.size()) / t / 1e6;
            char vs[16] = "", mem[16] = "";
            if (best)
                snprintf(vs, sizeof vs, "%+.4f%%", 100.0 * (double(m.size) / double(best) - 1));
            if (m.mib >= 0)
                snprintf(mem, sizeof mem, "%.2f", m.mib);
            printf("  %-12s %12zu %7.3f %9s %9.1f %9s\n", m.name.c_str(), m.size,
                   double(data.size()) / double(m.size), vs, m.mbs, mem);
        }
        if (seg) {
            size_t boundaries = data.size() ? (data.size() - 1) / ENC_SEGMENT : 0;
            printf("  segments of %zu bytes, %zu boundar%s:\n", ENC_SEGMENT, boundaries,
                   boundaries == 1 ? "y" : "ies");
            for (size_t k = 0; k + 1 < ms.size(); k++) {
                const method& w = ms[k];
                const method& s = ms[k + 1];
                if (!w.level || w.segmented || !s.segmented)
                    continue;
                double per = boundaries ? (double(s.size) - double(w.size)) / double(boundaries) : 0;
                printf("  -%d: %+.1f bytes a boundary (%+.5f%%), segmented x whole speed %.3f\n",
                       w.level, per, 100.0 * (double(s.size) / double(w.size) - 1),
                       s.mbs / w.mbs);
            }
        }
        if (!threads.empty()) {
            // Each thread count against one thread, and its size against
            // the whole stream of the level.
            printf("  threads:");
            for (int t : threads)
                printf(" %8d", t);
            printf("   size x whole\n");
            for (int lv : levels) {
                const method* whole = nullptr;
                const method* one = nullptr;
                std::vector<const method*> row;
                for (const method& m : ms) {
                    if (m.level == lv && !m.segmented && !m.threads)
                        whole = &m;
                    if (m.level == lv && m.threads) {
                        row.push_back(&m);
                        if (!one || m.threads < one->threads)
                            one = &m;
                    }
                }
                printf("  -%d MB/s:", lv);
                for (const method* m : row)
                    printf(" %8.1f", m->mbs);
                printf("   %+.5f%%\n", whole && one ? 100.0 * (double(one->size) /
                                                            double(whole->size) - 1) : 0.0);
                printf("  -%d x T%u:", lv, one ? one->threads : 0);
                for (const method* m : row)
                    printf(" %8.2f", one ? m->mbs / one->mbs : 0.0);
                printf("\n");
            }
        }
        results.push_back(ms);
    }

    if (hard && !files.empty()) {
        // Each level's speed on the hard inputs against the first FILE.
        size_t first_hard = files.size();
        printf("\nMB/s (x speed on %s), packed size, peak MiB\n", inputs[0].name.c_str());
        printf("| level | %s |", inputs[0].name.c_str());
        for (size_t i = first_hard; i < inputs.size(); i++)
            printf(" %s |", inputs[i].name.c_str());
        printf("\n|---|---|");
        for (size_t i = first_hard; i < inputs.size(); i++)
            printf("---|");
        printf("\n");
        for (size_t k = 0; k < results[0].size(); k++) {
            const method& base = results[0][k];
            if (!base.level)
                continue;
            printf("| %s | %.1f, %.2f MiB |", base.name.c_str(), base.mbs, base.mib);
            for (size_t i = first_hard; i < inputs.size(); i++) {
                const method& m = results[i][k];
                printf(" %.1f (%.2f), %zu, %.2f |", m.mbs, m.mbs / base.mbs, m.size, m.mib);
            }
            printf("\n");
        }
    }
    return 0;
}
