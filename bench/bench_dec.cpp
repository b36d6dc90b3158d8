// Decode benchmark: dec_qvzlz, the stream decoder in pieces (ds_run and the
// library's qvz_dstream_decode over it), the plain reference loop, LZ4, zlib inflate, libdeflate and memcpy on the same
// data, in one run. With --par, the parallel decoder (dec_par.h) on
// several thread counts against dec_qvzlz, on FILE repeated to a large
// output. The decoders take turns within each round (the order
// rotates), and each reports the median of its rounds, so a noisy machine
// shifts them all alike. Every output is checked against the original
// before anything is reported.
//
//   bench_dec [--rounds N] [--level L]... FILE...
//       (default 15 rounds; the streams of levels 9 and 6, or of each --level)
//   bench_dec --par [--rounds N] [--mib M] [--level L] [--threads T,...]
//                   [--chunk-kib C,...] [--piece-kib P,...] FILE
//       (default 5 rounds, 1024 MiB, level 6, threads 1,2,4,8,15, the
//       default chunk and piece sizes; a row for each combination)
//
// Prints, per file, MB/s of decoded output (10^6 bytes per second) and the
// ratios to LZ4_decompress_safe, zlib inflate, memcpy and dec_qvzlz on the
// same stream.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/status.h"
#include "bench_util.h"
#include "codec/dec_par.h"
#include "codec/dec_qvzlz.h"
#include "codec/dec_stream.h"
#include "qvz/qvz.h"
#include "ref_dec.h"

#include "codec/enc_qvzlz.h"
#ifdef BENCH_HAVE_LZ4
#  include <lz4.h>
#endif
#ifdef BENCH_HAVE_ZLIB
#  include <zlib.h>
#endif
#ifdef BENCH_HAVE_LIBDEFLATE
#  include <libdeflate.h>
#endif

namespace {

// One way of getting the data back: decodes into out (data-sized) and
// gives 0 on success.
struct decoder {
    std::string name;
    size_t packed;   // input bytes, 0 for memcpy
    int (*run)(const decoder& d, uint8_t* out, size_t n);
    bytes in;
    void* ctx;
    void (*done)(void* ctx);   // frees ctx
    std::vector<double> secs;
};

int run_qvz(const decoder& d, uint8_t* out, size_t n)
{
    return dec_qvzlz(d.in.data(), out, uint32_t(d.in.size()), uint32_t(n)) == ST_OK ? 0 : 1;
}

int run_ref(const decoder& d, uint8_t* out, size_t n)
{
    return ref_dec_qvzlz(d.in.data(), out, uint32_t(d.in.size()), uint32_t(n)) == ST_OK ? 0 : 1;
}

// The stream decoder in 1 MiB pieces and 1 MiB output buffers. The pieces
// are slices of one copy of the stream with DS_IN_HEAD bytes before it: the
// rest that the decoder moves in front of a slice is what lies there
// already, so the copy stays as it is, and no time goes to reading pieces.
constexpr size_t ds_piece = size_t(1) << 20;

struct ds_ctx {
    bytes in;           // DS_IN_HEAD bytes, then the stream
    bytes buffer;       // an output buffer of ds_piece bytes
    bool gathered;      // run_ds_one: the first run, the check, copied its output out
};

void free_ds(void* ctx)
{
    delete static_cast<ds_ctx*>(ctx);
}

// Decodes into first, then the buffers that take(s, false) gives; the
// output's last bytes go to take(s, true).
template <class F>
int ds_decode(ds_ctx* c, uint8_t* first, size_t n, F take)
{
    dec_stream s;
    ds_init(&s, uint32_t(n), first, ds_piece);
    size_t fed = 0, len = c->in.size() - DS_IN_HEAD;
    for (;;) {
        int32_t r = ds_run(&s);
        if (r == DS_NEED_INPUT) {
            size_t k = len - fed < ds_piece ? len - fed : ds_piece;
            ds_input(&s, c->in.data() + DS_IN_HEAD + fed, k, fed + k == len);
            fed += k;
        } else if (r == DS_NEED_OUTPUT) {
            take(&s, false);
        } else {
            if (r == ST_OK)
                take(&s, true);
            return r == ST_OK ? 0 : 1;
        }
    }
}

// Each new buffer starts DS_WINDOW bytes before the end of the output so
// far, in out: the window stays where it is and the output lands whole, as
// dec_qvzlz's does. Only the last few KiB, when fewer than DS_OUT_MIN bytes
// of out are left for a buffer, go through a buffer of their own.
int run_ds_in_place(const decoder& d, uint8_t* out, size_t n)
{
    auto* c = static_cast<ds_ctx*>(d.ctx);
    return ds_decode(c, out, n, [&](dec_stream* s, bool end) {
        if (s->out == c->buffer.data()) {
            size_t k = s->out_pos - s->out_start;
            memcpy(out + (n - k), s->out + s->out_start, k);
            return;
        }
        if (end)
            return;
        uint8_t* at = s->out + (s->out_pos - DS_WINDOW);   // a full buffer holds the window
        size_t left = size_t(out + n - at);
        if (left < DS_OUT_MIN)
            ds_output(s, c->buffer.data(), c->buffer.size());
        else
            ds_output(s, at, left < ds_piece ? left : ds_piece);
    });
}

// One buffer of 1 MiB given again and again, as a writer of the output
// would: only the check, the first run, copies what it hands out into out.
int run_ds_one(const decoder& d, uint8_t* out, size_t n)
{
    auto* c = static_cast<ds_ctx*>(d.ctx);
    size_t at = 0;
    bool gather = !c->gathered;
    c->gathered = true;
    return ds_decode(c, c->buffer.data(), n, [&](dec_stream* s, bool end) {
        size_t k = s->out_pos - s->out_start;
        if (gather && at + k <= n)
            memcpy(out + at, s->out + s->out_start, k);
        at += k;
        if (!end)
            ds_output(s, c->buffer.data(), c->buffer.size());
    });
}

// The library's decoder in pieces, which copies each piece into a buffer
// of its own and each output out of another: input in 1 MiB pieces, the
// output straight into out ("in place") or into one buffer of 1 MiB
// given again and again, of which only the check's run keeps the bytes.
struct api_ctx {
    bytes in;
    bytes buffer;
    qvz_dstream* d;
    bool one;
    bool gathered;
};

void free_api(void* ctx)
{
    auto* c = static_cast<api_ctx*>(ctx);
    qvz_dstream_free(c->d);
    delete c;
}

int run_api(const decoder& d, uint8_t* out, size_t n)
{
    auto* c = static_cast<api_ctx*>(d.ctx);
    if (qvz_dstream_reset(c->d, n) != QVZ_OK)
        return 1;
    bool gather = !c->gathered;
    c->gathered = true;
    size_t at = 0, fed = 0, len = c->in.size();
    for (;;) {
        size_t k = len - fed < ds_piece ? len - fed : ds_piece;
        size_t used = 0, got = 0;
        uint8_t* to = c->one ? c->buffer.data() : out + at;
        size_t room = c->one ? c->buffer.size() : n - at;
        int r = qvz_dstream_decode(c->d, c->in.data() + fed, k, &used, fed + k == len, to, room,
                                   &got);
        fed += used;
        if (c->one && gather && at + got <= n)
            memcpy(out + at, to, got);
        at += got;
        if (r == QVZ_OK)
            return at == n ? 0 : 1;
        if (r != QVZ_NEED_INPUT && r != QVZ_NEED_OUTPUT)
            return 1;
    }
}

int run_memcpy(const decoder& d, uint8_t* out, size_t n)
{
    memcpy(out, d.in.data(), n);
    return 0;
}

#ifdef BENCH_HAVE_LZ4
int run_lz4(const decoder& d, uint8_t* out, size_t n)
{
    int r = LZ4_decompress_safe(reinterpret_cast<const char*>(d.in.data()),
                                reinterpret_cast<char*>(out), int(d.in.size()), int(n));
    return r == int(n) ? 0 : 1;
}
#endif

#ifdef BENCH_HAVE_ZLIB
int run_inflate(const decoder& d, uint8_t* out, size_t n)
{
    uLongf len = uLongf(n);
    int r = uncompress(out, &len, d.in.data(), uLong(d.in.size()));
    return r == Z_OK && len == n ? 0 : 1;
}
#endif

#ifdef BENCH_HAVE_LIBDEFLATE
int run_libdeflate(const decoder& d, uint8_t* out, size_t n)
{
    auto* dc = static_cast<libdeflate_decompressor*>(d.ctx);
    size_t got = 0;
    libdeflate_result r = libdeflate_deflate_decompress(dc, d.in.data(), d.in.size(), out, n, &got);
    return r == LIBDEFLATE_SUCCESS && got == n ? 0 : 1;
}

void free_libdeflate(void* ctx)
{
    libdeflate_free_decompressor(static_cast<libdeflate_decompressor*>(ctx));
}
#endif

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::vector<decoder> make_decoders(const bytes& data, const std::vector<int>& levels,
                                   std::string* notes)
{
    std::vector<decoder> ds;
    char line[160];

    // A stream of each level; the reference loop decodes the first.
    for (int level : levels) {
        bytes s(enc_qvzlz_bound(data.size()));
        size_t len = 0;
        if (enc_qvzlz(data.data(), data.size(), level, s.data(), s.size(), &len, nullptr) != 0) {
            fprintf(stderr, "enc_qvzlz level %d failed\n", level);
            exit(1);
        }
        s.resize(len);
        std::string enc = "level " + std::to_string(level);
        snprintf(line, sizeof line, "  qvz stream (%s): %zu bytes, ratio %.3f\n", enc.c_str(),
                 s.size(), double(data.size()) / double(s.size()));
        *notes += line;
        if (ds.empty())
            ds.push_back({"reference loop, " + enc, s.size(), run_ref, s, nullptr, nullptr, {}});
        ds.push_back({"dec_qvzlz, " + enc, s.size(), run_qvz, s, nullptr, nullptr, {}});
        for (int one = 0; one < 2; one++) {
            auto* c = new ds_ctx{bytes(DS_IN_HEAD), bytes(ds_piece), false};
            c->in.insert(c->in.end(), s.begin(), s.end());
            ds.push_back({std::string(one ? "ds_run one buffer, " : "ds_run in place, ") + enc,
                          s.size(), one ? run_ds_one : run_ds_in_place, {}, c, free_ds, {}});
        }
        for (int one = 0; one < 2; one++) {
            auto* c = new api_ctx{s, bytes(ds_piece), nullptr, one != 0, false};
            if (qvz_dstream_create(&c->d, data.size()) != QVZ_OK) {
                fprintf(stderr, "qvz_dstream_create failed\n");
                exit(1);
            }
            ds.push_back({std::string(one ? "qvz_dstream one buffer, " : "qvz_dstream in place, ") +
                              enc,
                          s.size(), run_api, {}, c, free_api, {}});
        }
    }

#ifdef BENCH_HAVE_LZ4
    {
        bytes s(size_t(LZ4_compressBound(int(data.size()))));
        int len = LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                       reinterpret_cast<char*>(s.data()), int(data.size()),
                                       int(s.size()));
        s.resize(size_t(len));
        snprintf(line, sizeof line, "  lz4 default: %zu bytes, ratio %.3f\n", s.size(),
                 double(data.size()) / double(s.size()));
        *notes += line;
        ds.push_back({"LZ4_decompress_safe", s.size(), run_lz4, s, nullptr, nullptr, {}});
    }
#endif
#ifdef BENCH_HAVE_ZLIB
    {
        uLongf len = compressBound(uLong(data.size()));
        bytes s(len);
        compress2(s.data(), &len, data.data(), uLong(data.size()), Z_DEFAULT_COMPRESSION);
        s.resize(len);
        snprintf(line, sizeof line, "  zlib level 6: %zu bytes, ratio %.3f\n", s.size(),
                 double(data.size()) / double(s.size()));
        *notes += line;
        ds.push_back({"zlib inflate", s.size(), run_inflate, s, nullptr, nullptr, {}});
    }
#endif
#ifdef BENCH_HAVE_LIBDEFLATE
    {
        libdeflate_compressor* c = libdeflate_alloc_compressor(6);
        bytes s(libdeflate_deflate_compress_bound(c, data.size()));
        s.resize(libdeflate_deflate_compress(c, data.data(), data.size(), s.data(), s.size()));
        libdeflate_free_compressor(c);
        snprintf(line, sizeof line, "  libdeflate level 6: %zu bytes, ratio %.3f\n", s.size(),
                 double(data.size()) / double(s.size()));
        *notes += line;
        ds.push_back({"libdeflate", s.size(), run_libdeflate, s, libdeflate_alloc_decompressor(),
                      free_libdeflate, {}});
    }
#endif
    ds.push_back({"memcpy", 0, run_memcpy, data, nullptr, nullptr, {}});
    return ds;
}

const decoder* find(const std::vector<decoder>& ds, const char* name)
{
    for (const decoder& d : ds)
        if (d.name == name)
            return &d;
    return nullptr;
}

int bench_file(const char* path, int rounds, const std::vector<int>& levels)
{
    bytes data;
    if (!read_file(path, &data) || data.empty()) {
        fprintf(stderr, "%s: cannot read, or empty\n", path);
        return 1;
    }
    std::string notes;
    std::vector<decoder> ds = make_decoders(data, levels, &notes);
    bytes out(data.size());

    // Each output checked once, from a cleared buffer, before any timing.
    for (decoder& d : ds) {
        memset(out.data(), 0, out.size());
        if (d.run(d, out.data(), out.size()) != 0 || out != data) {
            fprintf(stderr, "%s: %s gives wrong output\n", path, d.name.c_str());
            return 1;
        }
    }
    for (int r = 0; r < rounds; r++) {
        for (size_t k = 0; k < ds.size(); k++) {
            decoder& d = ds[(k + size_t(r)) % ds.size()];
            double t0 = now();
            int bad = d.run(d, out.data(), out.size());
            d.secs.push_back(now() - t0);
            if (bad) {
                fprintf(stderr, "%s: %s failed in round %d\n", path, d.name.c_str(), r);
                return 1;
            }
        }
    }
    if (out != data) {
        fprintf(stderr, "%s: output differs after the rounds\n", path);
        return 1;
    }

    const decoder* lz4 = find(ds, "LZ4_decompress_safe");
    const decoder* zlib = find(ds, "zlib inflate");
    const decoder* mem = find(ds, "memcpy");
    printf("%s: %zu bytes, median of %d rounds\n%s", path, data.size(), rounds, notes.c_str());
    printf("| decoder | MB/s | x LZ4 | x inflate | x memcpy | x dec_qvzlz |\n"
           "|---|---|---|---|---|---|\n");
    auto ratio = [&](const decoder& d, const decoder* base) {
        static char buf[4][32];
        static int slot = 0;
        char* b = buf[slot++ % 4];
        if (base)
            snprintf(b, 32, "%.2f", median(base->secs) / median(d.secs));
        else
            snprintf(b, 32, "-");
        return b;
    };
    for (const decoder& d : ds) {
        double mbs = double(data.size()) / median(d.secs) / 1e6;
        // dec_qvzlz on the same stream: the row named with the same encoder
        size_t comma = d.name.rfind(", ");
        const decoder* qvz =
            comma == std::string::npos ? nullptr : find(ds, ("dec_qvzlz" + d.name.substr(comma)).c_str());
        printf("| %s | %.0f | %s | %s | %s | %s |\n", d.name.c_str(), mbs, ratio(d, lz4),
               ratio(d, zlib), ratio(d, mem), ratio(d, qvz));
    }
    printf("\n");
    for (decoder& d : ds)
        if (d.done)
            d.done(d.ctx);
    return 0;
}

// One way of running the parallel decoder: threads (the caller's one of
// them), chunk and piece sizes in bytes (0: the defaults).
struct par_config {
    unsigned threads;
    size_t chunk, piece;
};

int run_par(const bytes& s, uint8_t* out, size_t n, const par_config& c, dpar_stats* st)
{
    dpar_opts o{};
    o.chunk = c.chunk;
    o.piece = c.piece;
    dpar* p;
    if (dpar_init(&p, s.data(), out, uint32_t(s.size()), uint32_t(n), &o) != 0)
        return 1;
    std::vector<std::thread> ts;
    for (unsigned t = 1; t < c.threads; t++)
        ts.emplace_back(dpar_work, p);
    dpar_work(p);
    for (std::thread& t : ts)
        t.join();
    int32_t r = dpar_result(p);
    if (st)
        dpar_get_stats(p, st);
    dpar_free(p);
    return r == ST_OK ? 0 : 1;
}

// FILE repeated to mib MiB, encoded in segments on every core, then
// decoded by dec_qvzlz and by the parallel decoder in each configuration,
// taking turns within each round.
int bench_par(const char* path, int rounds, size_t mib, int level,
              const std::vector<par_config>& cs)
{
    bytes part;
    if (!read_file(path, &part) || part.empty()) {
        fprintf(stderr, "%s: cannot read, or empty\n", path);
        return 1;
    }
    size_t n = mib << 20;
    if (n > 0xFFFFFFFFu)
        n = 0xFFFFFFFFu;
    bytes data(n);
    for (size_t at = 0; at < n; at += part.size())
        memcpy(data.data() + at, part.data(), n - at < part.size() ? n - at : part.size());

    size_t nseg = (n + ENC_SEGMENT - 1) / ENC_SEGMENT;
    std::vector<bytes> segs(nseg);
    std::atomic<size_t> next{0};
    std::atomic<bool> bad{false};
    auto enc = [&] {
        for (size_t k; (k = next.fetch_add(1)) < nseg;) {
            size_t at = k * ENC_SEGMENT;
            bytes& b = segs[k];
            b.resize(enc_qvzlz_segment_bound(n, at));
            size_t len = 0;
            if (enc_qvzlz_segment(data.data(), n, at, level, b.data(), b.size(), &len, nullptr) != 0)
                bad = true;
            b.resize(len);
        }
    };
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < std::thread::hardware_concurrency(); t++)
        ts.emplace_back(enc);
    for (std::thread& t : ts)
        t.join();
    if (bad) {
        fprintf(stderr, "enc_qvzlz_segment failed\n");
        return 1;
    }
    bytes s;
    for (const bytes& b : segs)
        s.insert(s.end(), b.begin(), b.end());
    segs.clear();

    // Row 0 is dec_qvzlz, row k > 0 configuration k - 1; each checked once,
    // from a cleared buffer, before any timing.
    bytes out(n);
    auto run = [&](size_t k, dpar_stats* st) {
        if (k == 0)
            return dec_qvzlz(s.data(), out.data(), uint32_t(s.size()), uint32_t(n)) != ST_OK;
        return run_par(s, out.data(), n, cs[k - 1], st) != 0;
    };
    std::vector<dpar_stats> st(cs.size() + 1);
    for (size_t k = 0; k <= cs.size(); k++) {
        memset(out.data(), 0, n);
        if (run(k, &st[k]) || out != data) {
            fprintf(stderr, "%s: the %s decoder gives wrong output\n", path,
                    k ? "parallel" : "serial");
            return 1;
        }
    }
    std::vector<std::vector<double>> secs(cs.size() + 1);
    for (int r = 0; r < rounds; r++) {
        for (size_t j = 0; j <= cs.size(); j++) {
            size_t k = (j + size_t(r)) % (cs.size() + 1);
            double t0 = now();
            bool failed = run(k, nullptr);
            secs[k].push_back(now() - t0);
            if (failed) {
                fprintf(stderr, "%s: a decoder failed in round %d\n", path, r);
                return 1;
            }
        }
    }
    printf("%s repeated to %zu bytes, level %d: stream %zu bytes, median of %d rounds\n", path, n,
           level, s.size(), rounds);
    printf("| decoder | MB/s | x dec_qvzlz | chunks | KiB of head, bytes patched a chunk | "
           "decoded again | pieces met |\n|---|---|---|---|---|---|---|\n");
    double base = median(secs[0]);
    printf("| dec_qvzlz | %.0f | 1.00 | | | | |\n", double(n) / base / 1e6);
    for (size_t k = 1; k <= cs.size(); k++) {
        const par_config& c = cs[k - 1];
        const dpar_stats& d = st[k];
        double t = median(secs[k]);
        char name[96];
        snprintf(name, sizeof name, "dpar, %u thread%s, chunk %zu KiB, piece %zu KiB", c.threads,
                 c.threads == 1 ? "" : "s", (c.chunk ? c.chunk : DPAR_CHUNK) >> 10,
                 (c.piece ? c.piece : DPAR_PIECE) >> 10);
        double nc = d.chunks ? double(d.chunks) : 1;
        printf("| %s | %.0f | %.2f | %zu | %.1f, %.0f | %zu | %zu of %zu |\n", name,
               double(n) / t / 1e6, base / t, d.chunks, double(d.head_bytes) / 1024 / nc,
               double(d.patched) / nc, d.redos, d.pieces_met, d.pieces);
    }
    printf("\n");
    return 0;
}

// A list of numbers, "1,2,4": false when it is not one.
bool parse_list(const char* v, std::vector<size_t>* out)
{
    out->clear();
    for (const char* q = v; *q;) {
        char* e;
        unsigned long long x = strtoull(q, &e, 10);
        if (e == q)
            return false;
        out->push_back(size_t(x));
        q = e;
        if (*q == ',')
            q++;
        else if (*q)
            return false;
    }
    return !out->empty();
}

const char usage[] =
    "usage: bench_dec [--rounds N] [--level L]... FILE...\n"
    "       bench_dec --par [--rounds N] [--mib M] [--level L] [--threads T,...]\n"
    "                 [--chunk-kib C,...] [--piece-kib P,...] FILE\n"
    "  Decodes each FILE's streams with dec_qvzlz, the stream decoder in pieces and the\n"
    "  library's, and the same data with LZ4, zlib, libdeflate and memcpy, N rounds\n"
    "  (default 15) taking turns; prints the median MB/s and the ratios.\n"
    "  --level L  a stream of level L (1 to 9); more than one may be given\n"
    "             (default: levels 9 and 6)\n"
    "  --par      the parallel decoder at each thread count, chunk and piece size on\n"
    "             FILE repeated to M MiB (default 1024) at level L (default 6),\n"
    "             against dec_qvzlz (default 5 rounds)\n";

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 15;
    std::vector<int> levels;
    int first = 1;
    bool par = false, rounds_set = false;
    size_t mib = 1024;
    std::vector<size_t> threads = {1, 2, 4, 8, 15}, chunks = {0}, pieces = {0};
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; first++) {
        const char* o = argv[first];
        if (strcmp(o, "--help") == 0) {
            fputs(usage, stdout);
            return 0;
        }
        if (strcmp(o, "--par") == 0) {
            par = true;
            continue;
        }
        if (first + 1 >= argc) {
            fputs(usage, stderr);
            return 2;
        }
        const char* v = argv[++first];
        bool ok = true;
        if (strcmp(o, "--rounds") == 0) {
            rounds = atoi(v);
            rounds_set = true;
        } else if (strcmp(o, "--level") == 0) {
            int level = atoi(v);
            ok = level >= ENC_LEVEL_MIN && level <= ENC_LEVEL_MAX;
            levels.push_back(level);
        } else if (strcmp(o, "--mib") == 0) {
            mib = size_t(atol(v));
        } else if (strcmp(o, "--threads") == 0) {
            ok = parse_list(v, &threads);
            for (size_t t : threads)
                ok = ok && t >= 1 && t <= 1024;
        } else if (strcmp(o, "--chunk-kib") == 0) {
            ok = parse_list(v, &chunks);
        } else if (strcmp(o, "--piece-kib") == 0) {
            ok = parse_list(v, &pieces);
        } else {
            ok = false;
        }
        if (!ok) {
            fputs(usage, stderr);
            return 2;
        }
    }
    if (par && !rounds_set)
        rounds = 5;
    if (first >= argc || rounds < 1 || (par && mib < 1)) {
        fputs(usage, stderr);
        return 2;
    }
    if (par) {
        std::vector<par_config> cs;
        for (size_t t : threads)
            for (size_t c : chunks)
                for (size_t p : pieces)
                    cs.push_back({unsigned(t), c << 10, p << 10});
        return bench_par(argv[first], rounds, mib, levels.empty() ? ENC_LEVEL_DEFAULT : levels[0],
                         cs);
    }
    if (levels.empty())
        levels = {ENC_LEVEL_MAX, ENC_LEVEL_DEFAULT};
    for (int k = first; k < argc; k++)
        if (bench_file(argv[k], rounds, levels) != 0)
            return 1;
    return 0;
}
