// Packing benchmark: the encoder's levels on the same data, beside LZ4 (its
// default and level 9) and zlib at level 6 for context. Each stream is
// decoded and compared with the input before anything is reported. Levels
// take turns within each round, and each reports the median of its rounds.
//
//   bench_pack [--rounds N] [--levels 1,6,9] FILE...   (default 3 rounds)
//
// Prints, per file and method, the packed size, the ratio (input / packed),
// the size against level 9, and MB/s of input (10^6 bytes per second).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "codec/dec_qvzlz.h"
#include "codec/enc_qvzlz.h"

#ifdef BENCH_HAVE_LZ4
#  include <lz4.h>
#  include <lz4hc.h>
#endif
#ifdef BENCH_HAVE_ZLIB
#  include <zlib.h>
#endif

namespace {

struct method {
    std::string name;
    // Packs data into out; false on failure.
    std::function<bool(const bytes& data, bytes* out)> pack;
    // Gives data back from the packed bytes into back (data-sized).
    std::function<bool(const bytes& packed, bytes* back)> unpack;
    std::vector<double> seconds;
    size_t size = 0;
};

method level(int lv)
{
    method m;
    m.name = "qvz -" + std::to_string(lv);
    m.pack = [lv](const bytes& d, bytes* out) {
        out->resize(enc_qvzlz_bound(d.size()));
        size_t n = 0;
        int32_t st = enc_qvzlz(d.data(), d.size(), lv, out->data(), out->size(), &n, nullptr);
        out->resize(n);
        return st == 0;
    };
    m.unpack = [](const bytes& p, bytes* back) {
        return dec_qvzlz(p.data(), back->data(), uint32_t(p.size()), uint32_t(back->size())) == 0;
    };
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

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 3;
    std::vector<int> levels = {1, ENC_LEVEL_DEFAULT, ENC_LEVEL_MAX};
    std::vector<const char*> files;
    for (int a = 1; a < argc; a++) {
        if (!strcmp(argv[a], "--rounds") && a + 1 < argc) {
            rounds = atoi(argv[++a]);
        } else if (!strcmp(argv[a], "--levels") && a + 1 < argc) {
            levels.clear();
            for (const char* p = argv[++a]; *p;) {
                levels.push_back(atoi(p));
                p += strcspn(p, ",");
                p += *p == ',';
            }
        } else {
            files.push_back(argv[a]);
        }
    }
    if (files.empty() || rounds < 1) {
        fprintf(stderr, "usage: bench_pack [--rounds N] [--levels 1,6,9] FILE...\n");
        return 2;
    }

    int status = 0;
    for (const char* file : files) {
        bytes data;
        if (!read_file(file, &data) || data.empty()) {
            fprintf(stderr, "bench_pack: cannot read %s\n", file);
            return 1;
        }
        std::vector<method> ms;
        for (int lv : levels)
            ms.push_back(level(lv));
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
                    fprintf(stderr, "bench_pack: %s: %s does not restore the data\n", file,
                            m.name.c_str());
                    return 1;
                }
                m.size = out.size();
            }
        }

        size_t best = 0;
        for (const method& m : ms)
            if (m.name == "qvz -" + std::to_string(ENC_LEVEL_MAX))
                best = m.size;
        printf("%s: %zu bytes, %d round%s, median\n", file, data.size(), rounds,
               rounds == 1 ? "" : "s");
        printf("  %-8s %12s %7s %9s %9s\n", "method", "packed", "ratio", "vs -9", "MB/s");
        for (method& m : ms) {
            std::sort(m.seconds.begin(), m.seconds.end());
            double t = m.seconds[m.seconds.size() / 2];
            char vs[16] = "";
            if (best)
                snprintf(vs, sizeof vs, "%+.2f%%", 100.0 * (double(m.size) / double(best) - 1));
            printf("  %-8s %12zu %7.3f %9s %9.1f\n", m.name.c_str(), m.size,
                   double(data.size()) / double(m.size), vs, double(data.size()) / t / 1e6);
        }
    }
    return status;
}
