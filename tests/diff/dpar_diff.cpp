// Differential test: the parallel decoder (dec_par.h), with the kernel of
// every build on this machine, against dec_qvzlz on the whole buffers, on
// random, structured and mutated streams and on streams of text-like and
// binary-like data from the fixture encoder. Both decode into heap blocks of
// exactly dstlen bytes filled with the same pattern; the results and every
// byte of the blocks must agree, so a byte written past the failure, or a
// patch or head byte gone wrong, shows.
//
// Chunk, piece, meeting, checkpoint and patch limits are drawn per stream,
// down to a byte, so that small streams run every path: chunks decoded with
// their window final, heads that converge or last to the chunk's end,
// chunks past their patch cap decoded again; guesses met, unmet, or ended
// by the output's end; failures in the first 2048 bytes, in a head, at the
// end. The run fails when one of those paths never ran.
// One to eight std::threads take the tasks, each now and then yielding or
// sleeping between them, or starting late, so that the order in which
// pieces and chunks complete varies.
//
//
// Each stream also goes through the streaming driver (dpar_init_stream):
// the input read through the callback from the stream's bytes (a short one
// is a file that ends early), the output taken from the write callback,
// whose front bytes are then overwritten, with 3 to 8 slots and chunk and
// piece sizes down to a few bytes, so that both rings wrap and the reader
// waits for room. The result must be dec_qvzlz's and the bytes written
// all of its output on success, on failure a prefix of what it wrote.
// Last, the streaming driver's memory: what dpar_init_stream allocates, the
// same for a stream of 1 MiB and one of 1 GiB, stays under STREAM_MEMORY
// with the tools' options.
//
//   dpar_diff [STREAMS [SEED]]      (default 20000 streams, seed 1)
#include <chrono>
#include <cstdint>
#if defined(__GLIBC__) || defined(__linux__)
#  include <malloc.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "codec/dec_par.h"
#include "codec/dec_qvzlz.h"
#include "codec/dec_variants.h"
#include "common/status.h"
#include "fixture_enc.h"
#include "stream_gen.h"

namespace {

struct stats {
    uint64_t streams = 0;
    uint64_t ok = 0;
    uint64_t runs = 0;
    uint64_t failures = 0;
    dpar_stats sum{};
    dpar_stats stream{};
};

std::vector<dec_build> builds_here;

void add(dpar_stats* a, const dpar_stats& b)
{
    a->pieces += b.pieces;
    a->pieces_met += b.pieces_met;
    a->pieces_ended += b.pieces_ended;
    a->chunks += b.chunks;
    a->chunks_direct += b.chunks_direct;
    a->heads_met += b.heads_met;
    a->heads_ended += b.heads_ended;
    a->redos += b.redos;
    a->head_bytes += b.head_bytes;
    a->patched += b.patched;
    a->patch_runs += b.patch_runs;
    a->reads += b.reads;
    a->ring_full += b.ring_full;
}

// A size for one of the limits: a few bytes, up to a few KiB, or the
// default (0); none so small that the stream would need more than about
// 4096 chunks or pieces.
size_t limit(rng* r, size_t floor)
{
    size_t v;
    switch (r->below(4)) {
    case 0:
        v = 1 + r->below(64);
        break;
    case 1:
        v = 64 + r->below(4096);
        break;
    case 2:
        v = 4096 + r->below(65536);
        break;
    default:
        return 0;
    }
    return v < floor ? floor : v;
}

struct plan {
    dpar_opts o;
    unsigned threads;
    unsigned perturb;   // percent of steps after which a thread yields or sleeps
};

// Decodes src into dst (filled by the caller) as the plan says.
int32_t run(const uint8_t* src, size_t srclen, uint8_t* dst, size_t dstlen, const plan& pl,
            uint64_t seed, dpar_stats* st)
{
    dpar* p;
    if (dpar_init(&p, src, dst, uint32_t(srclen), uint32_t(dstlen), &pl.o) != 0)
        return 1;   // not a status dec_qvzlz gives
    auto work = [p, &pl](uint64_t s) {
        rng r{s | 1};
        if (pl.perturb && r.chance(20))
            std::this_thread::sleep_for(std::chrono::microseconds(r.below(100)));
        for (;;) {
            int k = dpar_step(p);
            if (k < 0)
                break;
            if (k == 0 || (pl.perturb && r.chance(pl.perturb))) {
                if (k != 0 && r.chance(2))
                    std::this_thread::sleep_for(std::chrono::microseconds(r.below(30)));
                else
                    std::this_thread::yield();
            }
        }
    };
    std::vector<std::thread> ts;
    for (unsigned t = 1; t < pl.threads; t++)
        ts.emplace_back(work, seed + t * 0x9E3779B97F4A7C15ull);
    work(seed);
    for (std::thread& t : ts)
        t.join();
    int32_t res = dpar_result(p);
    dpar_get_stats(p, st);
    dpar_free(p);
    return res;
}

// The streaming driver's input and output.
struct sink {
    const uint8_t* src;
    size_t srclen, at;
    bytes out;
};

size_t sink_read(void* ctx, uint8_t* buf, size_t len)
{
    sink* k = static_cast<sink*>(ctx);
    size_t n = len < k->srclen - k->at ? len : k->srclen - k->at;
    memcpy(buf, k->src + k->at, n);
    k->at += n;
    return n;
}

void sink_write(void* ctx, uint8_t* p, size_t n)
{
    sink* k = static_cast<sink*>(ctx);
    k->out.insert(k->out.end(), p, p + n);
    // The front is the writer's: nothing may read it after this.
    memset(p - DPAR_FRONT, 0xA5, DPAR_FRONT);
}

// The same with threads as run() takes them; the bytes written in *out.
int32_t run_stream(const uint8_t* src, size_t srclen, size_t dstlen, const plan& pl,
                   uint64_t seed, dpar_stats* st, bytes* out)
{
    sink k{src, srclen, 0, {}};
    dpar_io io{&k, sink_read, sink_write};
    dpar* p;
    if (dpar_init_stream(&p, uint32_t(dstlen), &pl.o, &io) != 0)
        return 1;
    auto work = [p, &pl](uint64_t s) {
        rng r{s | 1};
        for (;;) {
            int w = dpar_step(p);
            if (w < 0)
                break;
            if (w == 0 || (pl.perturb && r.chance(pl.perturb)))
                std::this_thread::yield();
        }
    };
    std::vector<std::thread> ts;
    for (unsigned t = 1; t < pl.threads; t++)
        ts.emplace_back(work, seed + t * 0x9E3779B97F4A7C15ull);
    work(seed);
    for (std::thread& t : ts)
        t.join();
    int32_t res = dpar_result(p);
    dpar_get_stats(p, st);
    dpar_free(p);
    *out = std::move(k.out);
    return res;
}

// stream[0 .. srclen) into dstlen bytes: dec_qvzlz, then the parallel
// decoder with each build under a plan drawn from r.
void compare(const bytes& stream, size_t srclen, size_t dstlen, rng* r, stats* st,
             const char* what, bool data)
{
    st->streams++;
    uint8_t* src = static_cast<uint8_t*>(malloc(srclen ? srclen : 1));
    if (srclen)
        memcpy(src, stream.data(), srclen);
    bytes fill(dstlen);
    for (uint8_t& b : fill)
        b = uint8_t(r->next());
    uint8_t* want = static_cast<uint8_t*>(malloc(dstlen ? dstlen : 1));
    uint8_t* got = static_cast<uint8_t*>(malloc(dstlen ? dstlen : 1));
    if (dstlen)
        memcpy(want, fill.data(), dstlen);
    int32_t rw = dec_qvzlz(src, want, uint32_t(srclen), uint32_t(dstlen));
    if (rw == ST_OK)
        st->ok++;

    // No limit so small that the chunks or pieces would number thousands.
    plan pl;
    pl.o = dpar_opts{};
    pl.o.chunk = limit(r, dstlen / 4096 + 1);
    pl.o.piece = limit(r, srclen / 4096 + 1);
    pl.o.meet = limit(r, 1);
    pl.o.ckpt = limit(r, 1);
    if (srclen && r->chance(10)) {
        // pieces that end at the input's end
        for (int t = 0; t < 8; t++) {
            size_t m = 2 + r->below(63);
            if (srclen % m == 0 && srclen / m >= srclen / 4096 + 1)
                pl.o.piece = srclen / m;
        }
    }
    if (data && r->chance(70)) {
        // chunks long enough for heads to converge, pieces long enough to meet
        pl.o.chunk = 2048 + r->below(dstlen / 4 + 1);
        pl.o.piece = 256 + r->below(srclen / 8 + 1);
        pl.o.ckpt = 64 + r->below(8192);
    }
    pl.o.patch_cap = r->chance(70) ? 0 : limit(r, 1);
    pl.threads = 1 + unsigned(r->below(8));
    pl.perturb = r->chance(50) ? 0 : unsigned(1 + r->below(30));

    for (const dec_build& build : builds_here) {
        pl.o.span = build.span;
        if (dstlen)
            memcpy(got, fill.data(), dstlen);
        dpar_stats ds;
        int32_t rg = run(src, srclen, got, dstlen, pl, r->next(), &ds);
        add(&st->sum, ds);
        st->runs++;
        if (rg == rw && (dstlen == 0 || memcmp(got, want, dstlen) == 0))
            continue;
        st->failures++;
        if (st->failures <= 5) {
            size_t at = 0;
            while (at < dstlen && got[at] == want[at])
                at++;
            fprintf(stderr,
                    "%s, %s build, %u threads, perturb %u, chunk %zu piece %zu meet %zu ckpt %zu "
                    "patch_cap %zu: srclen %zu dstlen %zu: result %d, dec_qvzlz %d; "
                    "first different byte %zu\n",
                    what, build.name, pl.threads, pl.perturb, pl.o.chunk, pl.o.piece, pl.o.meet,
                    pl.o.ckpt, pl.o.patch_cap, srclen, dstlen, int(rg), int(rw),
                    at);
        }
    }

    // The streaming driver, with pieces of 16 bytes at least (each holds a
    // group's worth after it) and a few slots.
    plan ps = pl;
    ps.o.span = builds_here[r->below(builds_here.size())].span;
    ps.o.piece = limit(r, srclen / 4096 + 16);
    ps.o.slots = 3 + r->below(6);
    if (r->chance(30))
        ps.o.chunk = limit(r, dstlen / 4096 + 1);
    bytes out;
    dpar_stats ds;
    int32_t rs = run_stream(src, srclen, dstlen, ps, r->next(), &ds, &out);
    add(&st->stream, ds);
    st->runs++;
    bool same = rs == rw && out.size() <= dstlen &&
                (out.empty() || memcmp(out.data(), want, out.size()) == 0) &&
                (rw != ST_OK || out.size() == dstlen);
    if (!same) {
        st->failures++;
        if (st->failures <= 5)
            fprintf(stderr,
                    "%s, streaming, %u threads, %zu slots, chunk %zu piece %zu meet %zu ckpt "
                    "%zu patch_cap %zu: srclen %zu dstlen %zu: result %d, dec_qvzlz %d; %zu "
                    "bytes written\n",
                    what, ps.threads, ps.o.slots, ps.o.chunk, ps.o.piece, ps.o.meet, ps.o.ckpt,
                    ps.o.patch_cap, srclen, dstlen, int(rs), int(rw), out.size());
    }
    free(src);
    free(want);
    free(got);
}

// Data that an encoder finds matches in, as in real files: words of a small
// vocabulary (text), or records with counters and repeated fields (binary).
bytes sample_data(rng* r, size_t n)
{
    static const char* words[] = {"the ",   "stream ", "group ",  "of ",   "command ",
                                  "flag ",  "byte ",   "window ", "copy ", "\n",
                                  "int ",   "return ", "size_t ", "if (", ");\n"};
    bytes d;
    d.reserve(n + 16);
    bool text = r->chance(50);
    uint32_t counter = uint32_t(r->next());
    while (d.size() < n) {
        if (text) {
            const char* w = words[r->below(sizeof words / sizeof *words)];
            d.insert(d.end(), w, w + strlen(w));
            if (r->chance(3))
                d.push_back(uint8_t(r->next()));
        } else {
            counter += uint32_t(r->below(4));
            for (int k = 0; k < 4; k++)
                d.push_back(uint8_t(counter >> (8 * k)));
            for (int k = 0; k < 12; k++)
                d.push_back(r->chance(80) ? uint8_t(k * 17) : uint8_t(r->next()));
        }
    }
    d.resize(n);
    return d;
}

// Data of 1 to most bytes (rare: to rare, half the time), and of
// 1 << (20 + up to most), encoded as the packer would.
bytes make_data(rng* r, size_t most, size_t rare, size_t* out)
{
    bytes d = sample_data(r, 1 + r->below(r->chance(50) ? most : rare));
    *out = d.size();
    return fixture_encode(d.data(), d.size());
}

bytes make_data_mib(rng* r, size_t most, size_t, size_t* out)
{
    bytes d = sample_data(r, size_t(1) << (20 + r->below(most)));
    *out = d.size();
    return fixture_encode(d.data(), d.size());
}

// What the tools' streaming decoder allocates, whatever the stream's size
// (src/files/fdec.cpp asks for DPAR_STREAM_SLOTS slots), under this.
constexpr size_t STREAM_MEMORY = size_t(64) << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#  define DIFF_COUNTS_HEAP 0
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#    define DIFF_COUNTS_HEAP 0
#  endif
#endif
#if !defined(DIFF_COUNTS_HEAP) && defined(__GLIBC__)
#  define DIFF_COUNTS_HEAP 1
#endif

#if DIFF_COUNTS_HEAP
size_t heap_in_use()
{
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}
#endif

size_t init_bytes(uint32_t dstlen, const dpar_opts& o)
{
    dpar_io io{nullptr, sink_read, sink_write};
    size_t before = 0, after = 0;
#if DIFF_COUNTS_HEAP
    before = heap_in_use();
#endif
    dpar* p;
    if (dpar_init_stream(&p, dstlen, &o, &io) != 0)
        return ~size_t(0);
#if DIFF_COUNTS_HEAP
    after = heap_in_use();
#else
    after = before + dpar_stream_bytes(&o);
#endif
    dpar_free(p);
    return after - before;
}

bool stream_memory()
{
    dpar_opts o{};
    o.slots = DPAR_STREAM_SLOTS;
    size_t small = init_bytes(1u << 20, o), big = init_bytes(1u << 30, o);
    printf("streaming driver's memory: %zu bytes for 1 MiB, %zu for 1 GiB (computed %zu), at "
           "most %zu\n",
           small, big, dpar_stream_bytes(&o), STREAM_MEMORY);
    // (the heap's own records move by a few KiB)
    size_t apart = small > big ? small - big : big - small;
    if (apart > (size_t(64) << 10) || big > STREAM_MEMORY || big < dpar_stream_bytes(&o) / 2) {
        fprintf(stderr, "the streaming driver's memory is not what it should be\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    diff_args a = diff_start(argc, argv, 20000);
    uint64_t count = a.count, seed = a.seed;
    rng r = a.r;
    stats st;
    size_t n;
    const dec_build* const* builds = dec_builds(&n);
    for (size_t k = 0; k < n; k++)
        builds_here.push_back(*builds[k]);

    // Random bytes; short streams, distances that reach before the
    // output's start; a full window; data with matches, heads that
    // converge; a few MiB of it.
    static const mix_row mix[] = {
        {100, make_random, 0, 20000, false, "random"},
        {250, make_short, 3000, 0, true, "short"},
        {350, make_window, 6000, 40000, true, "window"},
        {298, make_data, 20000, 200000, true, "data"},
        {2, make_data_mib, 2, 0, true, "MiB of data"},
    };
    while (st.streams < count && st.failures == 0) {
        drawn d = draw_stream(&r, mix, sizeof mix / sizeof *mix);
        bool data = d.row->make == make_data || d.row->make == make_data_mib;
        // As it decodes, or with one kind of damage.
        int kind = int(r.below(DAMAGES + 1));
        test_input t = d.row->damage ? damaged_input(d.s, d.out, kind < DAMAGES ? kind : 0, &r)
                                     : test_input{d.s, d.s.size(), d.out, d.row->what};
        compare(t.s, t.len, t.room, &r, &st, t.what, data);
    }
    const dpar_stats& t = st.stream;
    printf("streaming: pieces %zu read (%zu waits for a slot), chunks %zu (direct %zu, heads met "
           "%zu, ended %zu, redone %zu)\n",
           t.reads, t.ring_full, t.chunks, t.chunks_direct, t.heads_met, t.heads_ended, t.redos);
    bool mem_ok = stream_memory();
    const dpar_stats& s = st.sum;
    printf("%llu streams (%llu decode), %llu runs with %zu builds: pieces %zu (met %zu, ended "
           "%zu), chunks %zu (direct %zu, heads met %zu, ended %zu, redone %zu), %llu head "
           "bytes, %llu patched in %llu runs; %llu differences (seed %llu)\n",
           (unsigned long long)st.streams, (unsigned long long)st.ok,
           (unsigned long long)st.runs, builds_here.size(), s.pieces, s.pieces_met,
           s.pieces_ended, s.chunks, s.chunks_direct, s.heads_met, s.heads_ended, s.redos,
           (unsigned long long)s.head_bytes, (unsigned long long)s.patched,
           (unsigned long long)s.patch_runs, (unsigned long long)st.failures,
           (unsigned long long)seed);
    // Every way through the decoder must have run, or the streams did not
    // test it.
    bool paths = s.pieces_met && s.pieces_ended && s.pieces > s.pieces_met && s.chunks_direct &&
                 s.heads_met && s.heads_ended && s.redos && s.patched;
    paths = paths && t.ring_full && t.heads_met && t.heads_ended && t.redos && t.chunks_direct;
    if (count >= 500 && !paths) {
        fprintf(stderr, "a path of the decoder never ran\n");
        return 1;
    }
    return st.failures || !mem_ok ? 1 : 0;
}
