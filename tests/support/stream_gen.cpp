#include "stream_gen.h"

#include <cstdlib>

void builder::data(uint8_t* p, size_t n)
{
    // a small alphabet now and then, so that data repeats
    unsigned mask = r->chance(50) ? 0xFF : 0x03;
    for (size_t k = 0; k < n; k++)
        p[k] = uint8_t(r->next() & mask);
}

void builder::literal()
{
    uint8_t b;
    data(&b, 1);
    st.literal(b);
}

void builder::finish()
{
    while (st.ncmd != 0) {
        if (r->chance(30)) {
            run(0);
        } else {
            skip(r->chance(80) ? 0 : r->below(256));
        }
    }
    st.end_mark();
}

namespace {

// Distances near the edges of every copy size the decoder may use.
const size_t edge_dists[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  15, 16, 17,  31,   32,
                             33, 34, 35, 36, 47, 48, 49, 63, 64, 65, 2046, 2047, 2048};
const size_t edge_lens[] = {4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 34, 35};

template <size_t N>
size_t pick(rng* r, const size_t (&a)[N])
{
    return a[r->below(N)];
}

}  // namespace

void random_command(builder* b)
{
    rng* r = b->r;
    size_t w = r->below(100);
    if (w < 4) {
        b->skip(r->chance(50) ? 0 : r->below(256));
    } else if (w < 30) {
        b->literal();
    } else if (w < 50) {
        size_t n;
        size_t k = r->below(10);
        if (k == 0)
            n = 0;
        else if (k < 6)
            n = 1 + r->below(40);
        else
            n = r->below(256);
        b->run(n);
    } else {
        size_t len = r->chance(50) ? pick(r, edge_lens) : QVZLZ_MIN_MATCH + r->below(32);
        size_t d = r->chance(50) ? pick(r, edge_dists) : 1 + r->below(QVZLZ_WINDOW);
        // now and then a distance one past the output, or just at it
        if (r->chance(2))
            d = b->st.out + 1 <= QVZLZ_WINDOW ? b->st.out + 1 : d;
        else if (r->chance(3) && b->st.out >= 1)
            d = b->st.out < QVZLZ_WINDOW ? b->st.out : QVZLZ_WINDOW;
        else if (d > b->st.out)
            d = b->st.out ? 1 + r->below(b->st.out < QVZLZ_WINDOW ? b->st.out : QVZLZ_WINDOW) : 1;
        b->ref(d, len);
    }
}

// A stream that decodes, of about `want` output bytes after a lead of
// `lead` bytes that lets the window fill; returns the stream and its size.
bytes structured(rng* r, size_t lead, size_t want, size_t* out)
{
    builder b{r, {}};
    // long runs, then short commands up to exactly `lead` bytes, so that
    // groups start at every position around the window's size
    while (b.st.out + 255 < lead)
        b.run(r->chance(50) ? 255 : r->below(256));
    while (b.st.out < lead) {
        if (r->chance(50))
            b.literal();
        else
            b.run(r->below(lead - b.st.out + 1));
    }
    while (b.st.out < lead + want)
        random_command(&b);
    // Now and then a tail of commands that produce nothing, longer than the
    // fast loop's input margin: a stream cut there fails in the careful
    // loop at the very byte where the last fast group ended.
    if (r->chance(30)) {
        size_t in = 0, len = 300 + r->below(2000);
        while (in < len) {
            size_t before = b.st.s.size();
            if (r->chance(70))
                b.skip(r->below(256));
            else
                b.run(0);
            in += b.st.s.size() - before;
        }
        for (size_t k = r->below(3); k > 0; k--)
            random_command(&b);
    }
    b.finish();
    *out = b.st.out;
    return b.st.s;
}

bytes random_stream(rng* r)
{
    bytes s(r->below(r->chance(80) ? 16 : 3000));
    for (uint8_t& b : s)
        b = uint8_t(r->next());
    return s;
}

bytes make_random(rng* r, size_t, size_t rare, size_t* out)
{
    *out = r->below(r->chance(50) ? 8 : rare);
    return random_stream(r);
}

bytes make_short(rng* r, size_t most, size_t, size_t* out)
{
    return structured(r, 0, r->below(most), out);
}

bytes make_window(rng* r, size_t most, size_t rare, size_t* out)
{
    return structured(r, 2040 + r->below(32), 600 + r->below(r->chance(80) ? most : rare), out);
}

bytes make_mib(rng* r, size_t most, size_t, size_t* out)
{
    return structured(r, 2048, size_t(1) << (20 + r->below(most)), out);
}

drawn draw_stream(rng* r, const mix_row* mix, size_t rows)
{
    size_t k = r->below(1000);
    size_t row = 0;
    for (unsigned sum = mix[0].per_mille; row + 1 < rows && k >= sum; sum += mix[++row].per_mille) {
    }
    drawn d;
    d.row = &mix[row];
    d.s = d.row->make(r, d.row->most, d.row->rare, &d.out);
    return d;
}

// A place in s, at its last bytes half the time (within tail).
static size_t place(rng* r, const bytes& s, size_t tail)
{
    return r->chance(50) ? s.size() - 1 - r->below(s.size() < tail ? s.size() : tail)
                         : r->below(s.size());
}

test_input damaged_input(const bytes& s, size_t out, int kind, rng* r)
{
    test_input t{s, s.size(), out, "whole"};
    switch (kind) {
    case 1:
        t.room = out + 1;
        t.what = "dstlen + 1";
        break;
    case 2:
        t.room = out ? out - 1 : 0;
        t.what = "dstlen - 1";
        break;
    case 3:
        t.len = s.size() - 1;
        t.what = "without the end mark";
        break;
    case 4:
        t.len = place(r, s, 64);
        t.what = "truncated";
        break;
    case 5:
        for (int k = 1 + int(r->below(3)); k > 0; k--) {
            size_t at = place(r, t.s, 300);
            t.s[at] = uint8_t(r->chance(50) ? r->next() : t.s[at] ^ (1u << r->below(8)));
        }
        t.what = "mutated";
        break;
    case 6:
        t.room = r->below(out + 64);
        t.what = "other dstlen";
        break;
    case 7:
        // the input ends with a group, the output short of dstlen
        t.len = s.size() - 1;
        t.room = out + 1 + r->below(64);
        t.what = "without the end mark, more room";
        break;
    default:
        break;
    }
    return t;
}

diff_args diff_start(int argc, char** argv, uint64_t count)
{
    diff_args a;
    a.count = argc > 1 ? strtoull(argv[1], nullptr, 10) : count;
    a.seed = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1;
    a.r = rng{a.seed * 0x9E3779B97F4A7C15ull + 1};
    return a;
}
