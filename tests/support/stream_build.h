// Streams written command by command, on top of the format's one statement
// (codec/qvzlz_format.h): the one stream builder of the tests, under the
// unit tests that write streams by hand, the fixture encoder and the stream
// generator of the differential tests.
//
// A flag byte opens for every four commands, or after a skip, which ends its
// group; each command's operands follow it. The builder counts the bytes the
// commands produce. Counts of 256 and more do not fit the format and are
// the caller's to avoid.
#ifndef UNQVZ_STREAM_BUILD_H
#define UNQVZ_STREAM_BUILD_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/qvzlz_format.h"

struct stream_build {
    std::vector<uint8_t> s;   // the stream so far
    size_t out = 0;           // the bytes its commands produce
    size_t flag_at = 0;       // the open group's flag byte
    unsigned ncmd = 0;        // commands in the open group; 0: none is open

    // The commands that carry data return where its n bytes start, zeros
    // for the caller to fill; the pointer holds until the next command.
    uint8_t* skip(size_t n)   // count n, then n bytes passed over
    {
        uint8_t* p = counted(QVZLZ_SKIP, n);
        ncmd = 0;   // a skip ends the group
        return p;
    }
    uint8_t* run(size_t n)   // count n, then n bytes
    {
        out += n;
        return counted(QVZLZ_RUN, n);
    }
    void literal(uint8_t b)
    {
        code(QVZLZ_LITERAL);
        s.push_back(b);
        out++;
    }
    void ref(size_t dist, size_t len)
    {
        code(QVZLZ_REF);
        s.resize(s.size() + 2);
        qvzlz_ref_put(&s[s.size() - 2], dist, len);
        out += len;
    }
    // A back-reference whose operand is given as its two bytes, for tests
    // that spell the packing out themselves rather than take it from the
    // format's header.
    void ref_bytes(uint8_t b0, uint8_t b1)
    {
        code(QVZLZ_REF);
        s.push_back(b0);
        s.push_back(b1);
        out += qvzlz_ref_len(&s[s.size() - 2]);
    }

    void skip(const uint8_t* p, size_t n) { copy(skip(n), p, n); }
    void run(const uint8_t* p, size_t n) { copy(run(n), p, n); }
    void run(const std::vector<uint8_t>& v) { run(v.data(), v.size()); }

    // The end mark: a zero flag byte, read when the output is full.
    void end_mark() { s.push_back(0); }
    // Closes an open group with a skip over nothing (its one count byte: the
    // codes left are already 0), then the end mark.
    void end()
    {
        if (ncmd != 0)
            skip(0);
        end_mark();
    }

    // Opens a group where none is open, and puts the code in its place.
    void code(qvzlz_code c)
    {
        if (ncmd == 0) {
            flag_at = s.size();
            s.push_back(0);
        }
        s[flag_at] = uint8_t(s[flag_at] | unsigned(c) << (2 * ncmd));
        ncmd = (ncmd + 1) & 3;
    }

private:
    uint8_t* counted(qvzlz_code c, size_t n)
    {
        code(c);
        s.push_back(uint8_t(n));
        s.resize(s.size() + n);
        return s.data() + s.size() - n;
    }
    static void copy(uint8_t* to, const uint8_t* from, size_t n)
    {
        if (n)
            memcpy(to, from, n);
    }
};

#endif
