// Differential test: the stream decoder in pieces (ds_run, with the loop of
// every build on this machine) against dec_qvzlz on the whole buffers, on
// random, structured and mutated streams, some of several MiB. The input
// goes in pieces of random sizes down to 0 and 1 byte, each at the end of a
// heap block with DS_IN_HEAD bytes of junk before it (the sanitizers fault on
// any of them but the rest kept from the piece before); the output
// into buffers of random caps from DS_OUT_MIN up, each a heap block of
// exactly its cap, or the same buffer once more. A piece or buffer that is
// given back is overwritten and freed at once, so that no byte of it can
// still count. The results must agree, and the bytes handed out must be
// exactly what dec_qvzlz leaves in dst: all of it on success, the output of
// the completed commands on failure.
//
//   dstream_diff [STREAMS [SEED]]      (default 40000 streams, seed 1)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/status.h"
#include "codec/dec_qvzlz.h"
#include "codec/dec_stream.h"
#include "codec/dec_variants.h"
#include "stream_gen.h"

#if defined(__SANITIZE_ADDRESS__)
#  include <sanitizer/asan_interface.h>
#  define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#  define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#  define POISON(p, n) ((void)(p), (void)(n))
#  define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// How one stream is cut: a kind of piece size for the pieces that start in
// [from, to) and of output cap for most buffers, with now and then one of
// another kind. Outside [from, to) the pieces are large.
struct plan {
    unsigned pieces;      // piece kind, below
    size_t from, to;
    unsigned caps;        // cap kind, below
    unsigned reuse;       // percent of new buffers that are the old one again
    unsigned early;       // percent of pieces before which a new buffer comes too
    bool empty_last;      // the end told on an empty piece after the input
};

constexpr int32_t BROKEN = 99;   // run_pieces: the interface broke a promise

size_t log_uniform(rng* r, size_t max)
{
    unsigned bits = 0;
    while ((size_t(1) << bits) < max)
        bits++;
    size_t top = size_t(1) << r->below(bits + 1);
    size_t v = top + r->below(top);
    return v < max ? v : max;
}

size_t piece_size(rng* r, const plan& p, size_t fed, size_t left)
{
    unsigned kind = r->chance(10) ? unsigned(r->below(5)) : p.pieces;
    if (fed < p.from || fed >= p.to)
        kind = 3;
    size_t n;
    switch (kind) {
    case 0:   // empty and single bytes
        n = r->below(3);
        break;
    case 1:
        n = 1 + r->below(40);
        break;
    case 2:   // about the most a group reads, so the rest kept varies
        n = DS_GROUP_IN - 8 + r->below(48);
        break;
    case 3:
        n = log_uniform(r, size_t(1) << 20);
        break;
    default:   // the rest at once
        n = left;
        break;
    }
    return n < left ? n : left;
}

size_t out_cap(rng* r, const plan& p, size_t dstlen)
{
    unsigned kind = r->chance(10) ? unsigned(r->below(5)) : p.caps;
    switch (kind) {
    case 0:
        return DS_OUT_MIN;
    case 1:
        return DS_OUT_MIN + r->below(64);
    case 2:
        return DS_OUT_MIN + r->below(8192);
    case 3:
        return DS_OUT_MIN + log_uniform(r, size_t(1) << 20);
    default:   // all of the output in one buffer, with room to spare
        return DS_OUT_MIN + dstlen + r->below(64);
    }
}

void junk(rng* r, uint8_t* p, size_t n)
{
    for (size_t k = 0; k < n; k += 8) {
        uint64_t v = r->next();
        memcpy(p + k, &v, n - k < 8 ? n - k : 8);
    }
}

// A buffer that the decoder has given back: overwritten and freed.
void drop(uint8_t* block, size_t size)
{
    UNPOISON(block, size);
    memset(block, 0xA5, size);
    delete[] block;
}

struct stats {
    uint64_t streams = 0;
    uint64_t ok = 0;
    uint64_t pieces = 0;
    uint64_t buffers = 0;
    uint64_t big = 0;   // outputs of a MiB and more
    uint64_t failures = 0;
};

// Decodes stream[0 .. srclen) in pieces with the given build's loop;
// returns the result and the bytes handed out in *got, or BROKEN after a
// broken promise of the interface (named in *why).
int32_t run_pieces(int32_t (*part)(dec_stream*), const uint8_t* stream, size_t srclen,
                   uint32_t dstlen, const plan& p, rng r, bytes* got, const char** why,
                   stats* st)
{
    got->clear();
    dec_stream s;
    size_t cap = out_cap(&r, p, dstlen);
    size_t block_cap = cap;
    uint8_t* out = new uint8_t[cap];
    memset(out, int(r.below(256)), cap);
    ds_init(&s, dstlen, out, cap);

    uint8_t* block = nullptr;
    size_t block_size = 0;
    size_t fed = 0;
    bool told_last = false;
    int32_t res;
    // A reused buffer's bytes past its cap hold 0x5A and must stay.
    auto tail_kept = [&] {
        for (size_t k = s.out_cap; k < block_cap; k++)
            if (s.out[k] != 0x5A)
                return false;
        return true;
    };
    for (;;) {
        res = ds_run_with(&s, part);
        // A caller may take the output whenever ds_run returns, not only
        // when the buffer is full: the window then lies anywhere in it.
        bool swap = res == DS_NEED_OUTPUT || (res == DS_NEED_INPUT && r.chance(p.early));
        if (swap) {
            st->buffers++;
            if (!tail_kept()) {
                *why = "writes past the cap of a reused buffer";
                res = BROKEN;
                break;
            }
            got->insert(got->end(), s.out + s.out_start, s.out + s.out_pos);
            size_t window = got->size() < DS_WINDOW ? got->size() : DS_WINDOW;
            uint8_t* old = s.out;
            size_t old_cap = block_cap;
            if (r.chance(p.reuse)) {
                // The same buffer, now and then with a smaller cap; its bytes
                // past the cap must stay.
                cap = DS_OUT_MIN + r.below(block_cap - DS_OUT_MIN + 1);
                ds_output(&s, old, cap);
                memset(old + cap, 0x5A, block_cap - cap);
            } else {
                cap = out_cap(&r, p, dstlen);
                block_cap = cap;
                uint8_t* fresh = new uint8_t[cap];
                memset(fresh, int(r.below(256)), cap);
                ds_output(&s, fresh, cap);
                drop(old, old_cap);
            }
            if (s.out_start != window || s.out_pos != window ||
                (window && memcmp(s.out, got->data() + got->size() - window, window) != 0)) {
                *why = "a new buffer does not start with the window";
                res = BROKEN;
                break;
            }
        }
        if (res == DS_NEED_INPUT) {
            if (told_last) {
                *why = "asks for input after the last piece";
                res = BROKEN;
                break;
            }
            if (s.carry_len >= DS_GROUP_IN) {
                *why = "keeps a whole group's worth of input";
                res = BROKEN;
                break;
            }
            size_t len = piece_size(&r, p, fed, srclen - fed);
            bool last = fed + len == srclen && !(p.empty_last && len > 0);
            if (block)
                drop(block, block_size);
            // Only the kept rest may go into the head: the bytes before it
            // are poisoned, from a block start that puts their end on the
            // sanitizer's 8-byte grain (new[] gives at least 8-aligned blocks).
            size_t head = DS_IN_HEAD + (8 - (DS_IN_HEAD - s.carry_len) % 8) % 8;
            block_size = head + len;
            block = new uint8_t[block_size];
            memset(block, int(r.below(256)), head);
            if (len)
                memcpy(block + head, stream + fed, len);
            POISON(block, head - s.carry_len);
            ds_input(&s, block + head, len, last);
            fed += len;
            told_last = last;
            st->pieces++;
        } else if (res != DS_NEED_OUTPUT) {
            break;
        }
    }
    if (res != BROKEN) {
        got->insert(got->end(), s.out + s.out_start, s.out + s.out_pos);
        if (!tail_kept()) {
            *why = "writes past the cap of a reused buffer";
            res = BROKEN;
        } else if (s.produced != got->size()) {
            *why = "produced is not what was handed out";
            res = BROKEN;
        } else if (ds_run_with(&s, part) != res) {
            *why = "a second call after the end gives another result";
            res = BROKEN;
        }
    }
    if (block)
        drop(block, block_size);
    drop(s.out, block_cap);
    return res;
}

std::vector<dec_build> builds_here;

// stream[0 .. srclen) into dstlen bytes: dec_qvzlz on the whole buffers,
// then in pieces with every build's loop.
void compare(const bytes& stream, size_t srclen, size_t dstlen, rng* r, stats* st,
             const char* what)
{
    st->streams++;
    if (dstlen >= (size_t(1) << 20))
        st->big++;
    uint8_t* src = new uint8_t[srclen ? srclen : 1];
    if (srclen)
        memcpy(src, stream.data(), srclen);
    // Two fills that differ in every byte: the output of the completed
    // commands ends where the two results first differ.
    uint8_t* a = new uint8_t[dstlen ? dstlen : 1];
    uint8_t* b = new uint8_t[dstlen ? dstlen : 1];
    junk(r, a, dstlen);
    for (size_t k = 0; k < dstlen; k++)
        b[k] = uint8_t(~a[k]);
    int32_t want = dec_qvzlz(src, a, uint32_t(srclen), uint32_t(dstlen));
    int32_t want_b = dec_qvzlz(src, b, uint32_t(srclen), uint32_t(dstlen));
    size_t done = 0;
    while (done < dstlen && a[done] == b[done])
        done++;
    if (want == ST_OK)
        st->ok++;

    plan p;
    p.pieces = unsigned(r->below(5));
    // small pieces over 4 KiB of the input, anywhere
    p.from = srclen > 4096 ? r->below(srclen - 4096) : 0;
    p.to = p.from + 4096;
    p.caps = unsigned(r->below(5));
    p.reuse = r->chance(30) ? 100 : unsigned(r->below(50));
    p.early = r->chance(70) ? 0 : unsigned(r->below(r->chance(50) ? 5 : 100));
    p.empty_last = r->chance(20);
    rng cut{r->next() | 1};

    bytes got;
    for (const dec_build& build : builds_here) {
        const char* why = nullptr;
        int32_t res =
            run_pieces(build.part, src, srclen, uint32_t(dstlen), p, cut, &got, &why, st);
        bool same = want == want_b && res == want && got.size() == done &&
                    (done == 0 || memcmp(got.data(), a, done) == 0);
        if (same)
            continue;
        st->failures++;
        if (st->failures <= 5) {
            size_t at = 0;
            while (at < got.size() && at < done && got[at] == a[at])
                at++;
            fprintf(stderr,
                    "%s, %s build, pieces %u caps %u reuse %u early %u%s: srclen %zu dstlen %zu: "
                    "result %d, dec_qvzlz %d; %zu bytes handed out, dec_qvzlz %zu, first "
                    "different %zu%s%s\n",
                    what, build.name, p.pieces, p.caps, p.reuse, p.early,
                    p.empty_last ? " empty last" : "", srclen, dstlen, int(res), int(want),
                    got.size(), done, at, why ? "; " : "", why ? why : "");
        }
    }
    delete[] src;
    delete[] a;
    delete[] b;
}

// A stream as it decodes, or with one kind of damage.
void variant(const bytes& s, size_t out, rng* r, stats* st)
{
    switch (r->below(8)) {
    case 0:
        compare(s, s.size(), out + 1, r, st, "dstlen + 1");
        break;
    case 1:
        compare(s, s.size(), out ? out - 1 : 0, r, st, "dstlen - 1");
        break;
    case 2:
        compare(s, s.size() - 1, out, r, st, "without the end mark");
        break;
    case 3: {
        size_t cut = r->chance(50) ? s.size() - 1 - r->below(s.size() < 64 ? s.size() : 64)
                                   : r->below(s.size());
        compare(s, cut, out, r, st, "truncated");
        break;
    }
    case 4: {
        bytes m = s;
        for (int k = 1 + int(r->below(3)); k > 0; k--) {
            size_t at = r->below(m.size());
            m[at] = uint8_t(r->chance(50) ? r->next() : m[at] ^ (1u << r->below(8)));
        }
        compare(m, m.size(), out, r, st, "mutated");
        break;
    }
    case 5:
        compare(s, s.size(), r->below(out + 64), r, st, "other dstlen");
        break;
    default:
        compare(s, s.size(), out, r, st, "whole");
        break;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    uint64_t count = argc > 1 ? strtoull(argv[1], nullptr, 10) : 40000;
    uint64_t seed = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1;
    rng r{seed * 0x9E3779B97F4A7C15ull + 1};
    stats st;
    size_t n;
    const dec_build* builds = dec_builds(&n);
    builds_here.assign(builds, builds + n);

    while (st.streams < count && st.failures == 0) {
        size_t kind = r.below(1000);
        size_t out;
        if (kind < 150) {
            // random bytes of any length, decoded into any room
            bytes s(r.below(r.chance(80) ? 16 : 3000));
            for (uint8_t& b : s)
                b = uint8_t(r.next());
            compare(s, s.size(), r.below(r.chance(50) ? 8 : 20000), &r, &st, "random");
        } else if (kind < 450) {
            // short streams: careful groups only
            bytes s = structured(&r, 0, r.below(300), &out);
            variant(s, out, &r, &st);
        } else if (kind < 997) {
            // a full window, then fast groups that reach the ends of pieces
            // and buffers
            bytes s = structured(&r, 2040 + r.below(32),
                                 600 + r.below(r.chance(80) ? 6000 : 40000), &out);
            variant(s, out, &r, &st);
        } else {
            // several MiB: the window carried across many buffers
            bytes s = structured(&r, 2048, size_t(1) << (20 + r.below(3)), &out);
            variant(s, out, &r, &st);
        }
    }
    printf("%llu streams (%llu decode, %llu of a MiB or more) in %llu pieces and %llu output "
           "buffers with %zu builds; %llu differences (seed %llu)\n",
           (unsigned long long)st.streams, (unsigned long long)st.ok,
           (unsigned long long)st.big, (unsigned long long)st.pieces,
           (unsigned long long)st.buffers, builds_here.size(), (unsigned long long)st.failures,
           (unsigned long long)seed);
    return st.failures ? 1 : 0;
}
