// Differential test: the stream decoder in pieces (ds_run, with the loop of
// every build on this machine) against dec_qvzlz on the whole buffers, on
// random, structured and mutated streams, some of several MiB. The input
// goes in pieces of random sizes down to 0 and 1 byte, the output into
// buffers of random caps from DS_OUT_MIN up, or the same buffer again, as
// tests/support/ds_pieces.h does it. The results must agree, and the bytes
// handed out must be exactly what dec_qvzlz leaves in dst: all of it on
// success, the output of the completed commands on failure.
//
//   dstream_diff [STREAMS [SEED]]      (default 30000 streams, seed 1)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/status.h"
#include "codec/dec_qvzlz.h"
#include "codec/dec_stream.h"
#include "codec/dec_variants.h"
#include "ds_pieces.h"
#include "stream_gen.h"

namespace {

struct stats {
    uint64_t streams = 0;
    uint64_t ok = 0;
    uint64_t pieces = 0;
    uint64_t buffers = 0;
    uint64_t big = 0;   // outputs of a MiB and more
    uint64_t failures = 0;
};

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
    bytes whole;
    int32_t want = dec_whole(src, srclen, dstlen, r, &whole);
    if (want == ST_OK)
        st->ok++;

    ds_plan p;
    p.pieces = unsigned(r->below(5));
    // small pieces over 4 KiB of the input, anywhere
    p.from = srclen > 4096 ? r->below(srclen - 4096) : 0;
    p.to = p.from + 4096;
    p.caps = unsigned(r->below(5));
    p.cap_max = size_t(1) << 20;
    p.reuse = r->chance(30) ? 100 : unsigned(r->below(50));
    p.early = r->chance(70) ? 0 : unsigned(r->below(r->chance(50) ? 5 : 100));
    p.empty_last = r->chance(20);
    rng cut{r->next() | 1};

    bytes got;
    for (const dec_build& build : builds_here) {
        const char* why = nullptr;
        ds_counts n;
        int32_t res = ds_in_pieces(build.part, src, srclen, uint32_t(dstlen), p, cut, &got, &why,
                                   &n);
        st->pieces += n.pieces;
        st->buffers += n.buffers;
        if (want != DS_BROKEN && res == want && got == whole)
            continue;
        st->failures++;
        if (st->failures <= 5) {
            size_t at = 0;
            while (at < got.size() && at < whole.size() && got[at] == whole[at])
                at++;
            fprintf(stderr,
                    "%s, %s build, pieces %u caps %u reuse %u early %u%s: srclen %zu dstlen %zu: "
                    "result %d, dec_qvzlz %d; %zu bytes handed out, dec_qvzlz %zu, first "
                    "different %zu%s%s\n",
                    what, build.name, p.pieces, p.caps, p.reuse, p.early,
                    p.empty_last ? " empty last" : "", srclen, dstlen, int(res), int(want),
                    got.size(), whole.size(), at, why ? "; " : "", why ? why : "");
        }
    }
    delete[] src;
}

}  // namespace

int main(int argc, char** argv)
{
    diff_args a = diff_start(argc, argv, 30000);
    uint64_t count = a.count, seed = a.seed;
    rng r = a.r;
    stats st;
    size_t n;
    const dec_build* const* builds = dec_builds(&n);
    for (size_t k = 0; k < n; k++)
        builds_here.push_back(*builds[k]);

    // Random bytes; short streams, careful groups only; a full window, then
    // fast groups that reach the ends of pieces and buffers; several MiB,
    // the window carried across many buffers.
    static const mix_row mix[] = {
        {150, make_random, 0, 20000, false, "random"},
        {300, make_short, 300, 0, true, "short"},
        {547, make_window, 6000, 40000, true, "window"},
        {3, make_mib, 3, 0, true, "MiB"},
    };
    while (st.streams < count && st.failures == 0) {
        drawn d = draw_stream(&r, mix, sizeof mix / sizeof *mix);
        // As it decodes, or with one kind of damage.
        int kind = int(r.below(DAMAGES + 2));
        test_input t = d.row->damage ? damaged_input(d.s, d.out, kind < DAMAGES ? kind : 0, &r)
                                     : test_input{d.s, d.s.size(), d.out, d.row->what};
        compare(t.s, t.len, t.room, &r, &st, t.what);
    }
    printf("%llu streams (%llu decode, %llu of a MiB or more) in %llu pieces and %llu output "
           "buffers with %zu builds; %llu differences (seed %llu)\n",
           (unsigned long long)st.streams, (unsigned long long)st.ok,
           (unsigned long long)st.big, (unsigned long long)st.pieces,
           (unsigned long long)st.buffers, builds_here.size(), (unsigned long long)st.failures,
           (unsigned long long)seed);
    return st.failures ? 1 : 0;
}
