// Streams for the differential tests, built command by command as an
// encoder would write them: random commands with distances and lengths near
// the edges of every copy size the decoders use, after a lead that fills
// the window.
#ifndef UNQVZ_STREAM_GEN_H
#define UNQVZ_STREAM_GEN_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream_build.h"

typedef std::vector<uint8_t> bytes;

// xorshift64: the same streams from the same seed on every machine.
struct rng {
    uint64_t s;
    uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    size_t below(size_t n) { return size_t(next() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
};

// Random commands into a stream, with data now and then of a small alphabet
// so that it repeats.
struct builder {
    rng* r;
    stream_build st;

    void data(uint8_t* p, size_t n);
    void skip(size_t n) { data(st.skip(n), n); }
    void literal();
    void run(size_t n) { data(st.run(n), n); }
    void ref(size_t d, size_t len) { st.ref(d, len); }
    // Closes the last group with a skip or empty runs, then the end mark.
    void finish();
};

// One command of a random kind; a back-reference reaches inside the output
// but now and then one byte past it, or just to its start.
void random_command(builder* b);

// A stream that decodes, of about `want` output bytes after a lead of
// `lead` bytes that lets the window fill; *out is its output's size.
bytes structured(rng* r, size_t lead, size_t want, size_t* out);

// Random bytes of any length, mostly short, as a stream no encoder made.
bytes random_stream(rng* r);

// A stream to decode: the bytes of s the decoder gets (len) and the room
// it decodes into (room), and what they are.
struct test_input {
    bytes s;
    size_t len;
    size_t room;
    const char* what;
};

// One kind of stream in a test's mix: per_mille of the streams drawn, made
// by make from its sizes (what they mean is the maker's); *out is the
// output size that the stream decodes to, or for random bytes a room of
// any size.
struct mix_row {
    unsigned per_mille;
    bytes (*make)(rng* r, size_t most, size_t rare, size_t* out);
    size_t most, rare;
    bool damage;   // also decoded damaged (damaged_input), not as it is alone
    const char* what;
};

// The makers the tests share. Random bytes (random_stream) into a room of
// 8 bytes or, half the time, up to rare; a stream of up to most output
// bytes with no lead (so the careful loop alone); a full window, then
// 600 + up to most bytes (rare: up to rare) of commands that cross into
// the fast loop and out again; and 1 << (20 + up to most) bytes, the window
// carried across many buffers.
bytes make_random(rng* r, size_t most, size_t rare, size_t* out);
bytes make_short(rng* r, size_t most, size_t rare, size_t* out);
bytes make_window(rng* r, size_t most, size_t rare, size_t* out);
bytes make_mib(rng* r, size_t most, size_t rare, size_t* out);

// One stream drawn from a mix (rows whose per_mille add up to 1000).
struct drawn {
    bytes s;
    size_t out;
    const mix_row* row;
};
drawn draw_stream(rng* r, const mix_row* mix, size_t rows);

// The ways a test hands a stream that decodes to out bytes to a decoder:
// as it is, then damaged: the room one more or one less, without the end
// mark, cut anywhere (at the tail most often), a few bytes changed (the
// tail most often), another room, and without the end mark into more
// room than the stream fills.
constexpr int DAMAGES = 8;
test_input damaged_input(const bytes& s, size_t out, int kind, rng* r);

// A differential test's command line: the number of streams (its default
// when not given) and the seed (1), and the generator it seeds.
struct diff_args {
    uint64_t count, seed;
    rng r;
};
diff_args diff_start(int argc, char** argv, uint64_t count);

#endif
