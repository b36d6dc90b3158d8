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

// A differential test's command line: the number of streams (its default
// when not given) and the seed (1), and the generator it seeds.
struct diff_args {
    uint64_t count, seed;
    rng r;
};
diff_args diff_start(int argc, char** argv, uint64_t count);

#endif
