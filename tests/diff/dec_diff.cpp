// Differential test: every build of dec_qvzlz on this machine (the plain one
// and, where the CPU has them, AVX2 and AVX-512) against the reference loop,
// on random, structured and mutated streams. All decode the same input, held
// in a heap block of exactly srclen bytes, into heap blocks of exactly dstlen
// bytes pre-filled with the same random bytes; the results and every byte of
// the blocks must agree. A sanitizer build also faults on any access outside
// the blocks.
//
//   dec_diff [STREAMS [SEED]]      (default 3000000 streams, seed 1)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/status.h"
#include "codec/dec_qvzlz.h"
#include "codec/dec_variants.h"
#include "ref_dec.h"
#include "stream_gen.h"

namespace {

typedef int32_t (*dec_fn)(const uint8_t*, uint8_t*, uint32_t, uint32_t);

struct variant {
    const char* name;
    dec_fn fn;
};

std::vector<variant> variants_here;

struct stats {
    uint64_t streams = 0;
    uint64_t ok = 0;
    uint64_t failures = 0;   // differences found
};

// Decodes stream[0 .. srclen-1] into dstlen bytes with the reference and
// with every build.
bool compare(const bytes& stream, size_t srclen, size_t dstlen, rng* r, stats* st,
             const char* what)
{
    st->streams++;
    uint8_t* src = new uint8_t[srclen];
    if (srclen)
        memcpy(src, stream.data(), srclen);
    uint8_t* want = new uint8_t[dstlen];
    for (size_t k = 0; k < dstlen; k += 8) {
        uint64_t v = r->next();
        memcpy(want + k, &v, dstlen - k < 8 ? dstlen - k : 8);
    }
    uint8_t* got = new uint8_t[dstlen];
    uint8_t* before = new uint8_t[dstlen];
    if (dstlen)
        memcpy(before, want, dstlen);

    int32_t rw = ref_dec_qvzlz(src, want, uint32_t(srclen), uint32_t(dstlen));
    if (rw == ST_OK)
        st->ok++;
    bool same = true;
    for (const variant& v : variants_here) {
        if (dstlen)
            memcpy(got, before, dstlen);
        int32_t rg = v.fn(src, got, uint32_t(srclen), uint32_t(dstlen));
        if (rg == rw && (dstlen == 0 || memcmp(got, want, dstlen) == 0))
            continue;
        same = false;
        st->failures++;
        if (st->failures <= 5) {
            size_t at = 0;
            while (at < dstlen && got[at] == want[at])
                at++;
            fprintf(stderr,
                    "%s, %s build: srclen %zu dstlen %zu: result %d, reference %d; first "
                    "different dst byte %zu (of %zu)\n",
                    what, v.name, srclen, dstlen, int(rg), int(rw), at, dstlen);
        }
    }
    delete[] src;
    delete[] want;
    delete[] got;
    delete[] before;
    return same;
}

bool null_buffers(stats* st)
{
    uint8_t byte = 0;
    bool same = true;
    const uint8_t* srcs[] = {nullptr, &byte};
    uint8_t* dsts[] = {nullptr, &byte};
    for (const uint8_t* s : srcs)
        for (uint8_t* d : dsts)
            for (uint32_t len : {0u, 1u}) {
                if (s && d)
                    continue;
                st->streams++;
                if (ref_dec_qvzlz(s, d, len, len) != ERR_BAD_ARG ||
                    dec_qvzlz(s, d, len, len) != ERR_BAD_ARG)
                    same = false;
                for (const variant& v : variants_here)
                    if (v.fn(s, d, len, len) != ERR_BAD_ARG)
                        same = false;
            }
    if (!same) {
        st->failures++;
        fprintf(stderr, "null buffers: results differ\n");
    }
    return same;
}

}  // namespace

int main(int argc, char** argv)
{
    diff_args a = diff_start(argc, argv, 3000000);
    uint64_t count = a.count, seed = a.seed;
    rng r = a.r;
    stats st;

    size_t nbuilds;
    const dec_build* const* builds = dec_builds(&nbuilds);
    for (size_t k = 0; k < nbuilds; k++)
        variants_here.push_back({builds[k]->name, builds[k]->whole});

    // Random bytes; short streams, the careful loop alone; a full window,
    // then commands that cross into the careful loop.
    static const mix_row mix[] = {
        {200, make_random, 0, 2000, false, "random"},
        {350, make_short, 300, 0, true, "short"},
        {450, make_window, 3000, 12000, true, "window"},
    };
    null_buffers(&st);
    while (st.streams < count && st.failures == 0) {
        drawn d = draw_stream(&r, mix, sizeof mix / sizeof *mix);
        if (!d.row->damage) {
            compare(d.s, d.s.size(), d.out, &r, &st, d.row->what);
            continue;
        }
        // As it decodes, and with each kind of damage.
        for (int k = 0; k < DAMAGES; k++) {
            test_input t = damaged_input(d.s, d.out, k, &r);
            compare(t.s, t.len, t.room, &r, &st, t.what);
        }
    }
    std::string names;
    for (const variant& v : variants_here)
        names += (names.empty() ? "" : ", ") + std::string(v.name);
    printf("%llu streams, %llu of them decode; %zu builds (%s); %llu differences (seed %llu)\n",
           (unsigned long long)st.streams, (unsigned long long)st.ok, variants_here.size(),
           names.c_str(), (unsigned long long)st.failures, (unsigned long long)seed);
    return st.failures ? 1 : 0;
}
