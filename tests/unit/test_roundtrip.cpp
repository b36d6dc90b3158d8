// Round trips of the fixture encoder through the decoder on real and
// synthetic data: the decoder must restore every byte and fill dst exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/status.h"
#include "codec/dec_qvzlz.h"
#include "fixture_enc.h"
#include "test_util.h"

namespace {

void expect_round_trip(const bytes& data)
{
    bytes stream = fixture_encode(data.data(), data.size());
    // exact-size blocks: a sanitizer build faults on any access past them
    uint8_t* src = new uint8_t[stream.size()];
    memcpy(src, stream.data(), stream.size());
    uint8_t* dst = new uint8_t[data.size() ? data.size() : 1];
    int32_t r = dec_qvzlz(src, dst, uint32_t(stream.size()), uint32_t(data.size()));
    EXPECT_EQ(r, ST_OK);
    EXPECT_TRUE(bytes(dst, dst + data.size()) == data);
    // one byte less of output room, or of input, must fail
    if (!data.empty()) {
        EXPECT_EQ(dec_qvzlz(src, dst, uint32_t(stream.size()), uint32_t(data.size() - 1)),
                  ERR_OVERRUN);
    }
    EXPECT_NE(dec_qvzlz(src, dst, uint32_t(stream.size() - 1), uint32_t(data.size())), ST_OK);
    delete[] src;
    delete[] dst;
}

uint32_t next(uint32_t* seed)
{
    *seed = *seed * 1664525u + 1013904223u;
    return *seed >> 8;
}

TEST(RoundTrip, SyntheticPatterns)
{
    uint32_t seed = 1;
    bytes random(300000);
    for (uint8_t& b : random)
        b = uint8_t(next(&seed));
    expect_round_trip(random);

    for (size_t period = 1; period <= 40; period++) {
        bytes v(5000 + period);
        for (size_t k = 0; k < v.size(); k++)
            v[k] = uint8_t('a' + k % period);
        expect_round_trip(v);
    }
    for (size_t n = 0; n < 80; n++)
        expect_round_trip(bytes(n, 0x7A));
}

// Text and binary of a few MiB, with matches at every distance up to the
// window's end.
TEST(RoundTrip, TextAndBinaryOfAFewMiB)
{
    const char* words[] = {"the ",   "stream ", "of ",    "bytes ", "static ", "int ",
                           "return ", "{\n",    "}\n",    "if (",  "0x",      "struct ",
                           "char* ", "size_t ", "void ",  "\n",    "    ",    "// "};
    uint32_t seed = 7;
    bytes text;
    while (text.size() < (3u << 20)) {
        const char* w = words[next(&seed) % (sizeof words / sizeof *words)];
        text.insert(text.end(), w, w + strlen(w));
    }
    expect_round_trip(text);

    bytes bin;
    while (bin.size() < (3u << 20)) {
        uint32_t kind = next(&seed) % 4;
        if (kind == 0) {   // a record with small fields
            for (int k = 0; k < 16; k++)
                bin.push_back(uint8_t(k < 4 ? next(&seed) & 7 : 0));
        } else if (kind == 1 && bin.size() > 2100) {   // an old block again
            size_t from = bin.size() - 2048 + next(&seed) % 64;
            for (int k = 0; k < 40; k++)
                bin.push_back(bin[from + size_t(k)]);
        } else {
            bin.push_back(uint8_t(next(&seed)));
        }
    }
    expect_round_trip(bin);
}

}  // namespace

namespace {

// Files that most machines have; whichever exist are used, up to 4 MiB each.
TEST(RoundTrip, RealFiles)
{
    const char* candidates[] = {
        "/usr/lib/x86_64-linux-gnu/libc.so.6",      "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
        "/usr/include/stdlib.h",                   "/usr/share/common-licenses/GPL-3",
        "/bin/bash",                               "C:/windows/system32/kernel32.dll",
    };
    int used = 0;
    for (const char* p : candidates) {
        bytes data = read_file(p);
        if (data.empty())
            continue;
        if (data.size() > (4u << 20))
            data.resize(4u << 20);
        SCOPED_TRACE(p);
        expect_round_trip(data);
        used++;
    }
    if (used == 0)
        GTEST_SKIP() << "none of the sample files exists here";
}

}  // namespace
