// js_diff_streams [STREAMS [SEED]]: random, structured and damaged streams
// (stream_gen.h) as containers on standard output, each with what the
// native qvz_decode gives for its stream, for the JavaScript package's
// differential test. One record a container, numbers little-endian:
//   u32 n, the container's n bytes; i32 result; u32 m, the m decoded bytes
//   (the whole output on success, else none)
// The containers vary as files do: most say their stream's size; some say
// more than there is (cut short), some carry bytes after the stream. Sizes
// of 0, which a container cannot carry, are left out.
#include <cstdio>
#include <cstring>

#include "api_vectors.h"
#include "stream_gen.h"

namespace {

void u32(bytes* o, uint32_t v)
{
    for (int s = 0; s < 32; s += 8)
        o->push_back(uint8_t(v >> s));
}

uint64_t records = 0;

void put(const test_input& t, rng* r)
{
    if (t.len == 0 || t.room == 0)
        return;
    bytes c;
    uint32_t packed = uint32_t(t.len);
    size_t junk = 0;
    if (r->chance(10))
        packed += uint32_t(1 + r->below(100));   // says more than there is
    else if (r->chance(10))
        junk = 1 + r->below(100);
    static const char* exts[] = {"txt", "bin", "", "a*", "jpeg"};
    char ext[4] = {0, 0, 0, 0};
    const char* e = exts[r->below(5)];
    memcpy(ext, e, strlen(e) < 4 ? strlen(e) : 4);   // "jpeg" fills the field, NUL-less
    c = vectors::header(vectors::good_magic, ext, packed, uint32_t(t.room));
    c.insert(c.end(), t.s.begin(), t.s.begin() + long(t.len));
    for (size_t k = 0; k < junk; k++)
        c.push_back(uint8_t(r->next()));

    bytes dst(t.room);
    int result = qvz_decode(t.s.data(), t.len, dst.data(), dst.size());
    bytes rec;
    u32(&rec, uint32_t(c.size()));
    rec.insert(rec.end(), c.begin(), c.end());
    u32(&rec, uint32_t(result));
    u32(&rec, result == QVZ_OK ? uint32_t(dst.size()) : 0);
    if (result == QVZ_OK)
        rec.insert(rec.end(), dst.begin(), dst.end());
    fwrite(rec.data(), 1, rec.size(), stdout);
    records++;
}

}  // namespace

int main(int argc, char** argv)
{
    diff_args a = diff_start(argc, argv, 1000);
    rng r = a.r;
    // Random bytes; short streams, the careful loop alone; a full window,
    // then commands that cross into the fast loop and out again.
    static const mix_row mix[] = {
        {200, make_random, 0, 2000, false, "random"},
        {350, make_short, 300, 0, true, "short"},
        {450, make_window, 3000, 12000, true, "window"},
    };
    for (uint64_t n = 0; n < a.count; n++) {
        drawn d = draw_stream(&r, mix, sizeof mix / sizeof *mix);
        if (!d.row->damage) {
            put(test_input{d.s, d.s.size(), d.out, d.row->what}, &r);
            continue;
        }
        for (int k = 0; k < DAMAGES; k++)
            put(damaged_input(d.s, d.out, k, &r), &r);
    }
    fprintf(stderr, "%llu containers from %llu streams (seed %llu)\n",
            (unsigned long long)records, (unsigned long long)a.count,
            (unsigned long long)a.seed);
    return fflush(stdout) == 0 ? 0 : 1;
}
