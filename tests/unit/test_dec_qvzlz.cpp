#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/status.h"
#include "codec/dec_qvzlz.h"
#include "api_vectors.h"
#include "stream_build.h"

namespace {

typedef std::vector<uint8_t> bytes;

constexpr uint8_t fill = 0xEE;   // what the caller left in dst
constexpr size_t slack = 16;     // dst bytes past dstlen, which must stay

struct outcome {
    int32_t result;
    bytes dst;   // the whole buffer, dstlen + slack bytes
};

// src sits in a heap block of exactly its length, so a sanitizer build
// faults on any read past it.
outcome run(const bytes& stream, uint32_t dstlen)
{
    uint8_t* src = new uint8_t[stream.size() ? stream.size() : 1];
    if (!stream.empty())
        memcpy(src, stream.data(), stream.size());
    outcome r;
    r.dst.assign(dstlen + slack, fill);
    r.result = dec_qvzlz(src, r.dst.data(), uint32_t(stream.size()), dstlen);
    delete[] src;
    return r;
}

// dst must hold out from dst[0] and the caller's bytes everywhere after.
void expect_output(const outcome& r, const bytes& out)
{
    ASSERT_LE(out.size(), r.dst.size());
    EXPECT_EQ(bytes(r.dst.begin(), r.dst.begin() + ptrdiff_t(out.size())), out);
    for (size_t k = out.size(); k < r.dst.size(); k++)
        ASSERT_EQ(r.dst[k], fill) << "byte " << k << " past the output changed";
}

// The format's examples and hostile streams (api_vectors.h).
TEST(DecQvzlz, FixedStreams)
{
    for (const vectors::stream_vector& t : vectors::stream_vectors()) {
        SCOPED_TRACE(t.what);
        outcome r = run(t.stream, t.dstlen);
        EXPECT_EQ(r.result, t.result);
        expect_output(r, t.out);
    }
}

TEST(DecQvzlz, NullBuffersAreBadArguments)
{
    uint8_t src[] = {0x00};
    uint8_t dst[1] = {fill};
    EXPECT_EQ(dec_qvzlz(nullptr, dst, 1, 0), ERR_BAD_ARG);
    EXPECT_EQ(dec_qvzlz(src, nullptr, 1, 0), ERR_BAD_ARG);
    EXPECT_EQ(dec_qvzlz(nullptr, nullptr, 0, 0), ERR_BAD_ARG);
    EXPECT_EQ(dst[0], fill);
}

// A literal run of n bytes 0..n-1, its group left open.
stream_build run_of(size_t n)
{
    stream_build w;
    uint8_t* p = w.run(n);
    for (size_t k = 0; k < n; k++)
        p[k] = uint8_t(k);
    return w;
}

TEST(DecQvzlz, DistanceMayReachTheFirstByteButNoFurther)
{
    // run of 4 bytes, ref D=4 L=4 (reaches dst[0]), skip 0, end
    bytes ok = {0x0B, 0x04, 1, 2, 3, 4, 0x00, 0x60, 0x00, 0x00};
    outcome r = run(ok, 8);
    EXPECT_EQ(r.result, ST_OK);
    expect_output(r, {1, 2, 3, 4, 1, 2, 3, 4});

    // the same with D=5
    bytes bad = {0x0B, 0x04, 1, 2, 3, 4, 0x00, 0x80, 0x00, 0x00};
    r = run(bad, 8);
    EXPECT_EQ(r.result, ERR_BAD_REF);
    expect_output(r, {1, 2, 3, 4});
}

// Builds a stream that first produces `lead` bytes with literal runs, then
// one back-reference with the operand b0 b1, then ends.
bytes after_lead(size_t lead, uint8_t b0, uint8_t b1, bytes* expect_lead)
{
    stream_build w;
    expect_lead->clear();
    for (size_t done = 0; done < lead;) {
        size_t n = lead - done < 255 ? lead - done : 255;
        uint8_t* p = w.run(n);
        for (size_t k = 0; k < n; k++) {
            p[k] = uint8_t((done + k) * 7);
            expect_lead->push_back(uint8_t((done + k) * 7));
        }
        done += n;
    }
    w.ref_bytes(b0, b1);
    w.end();
    return w.s;
}

TEST(DecQvzlz, WindowEdgeAtDistance2048)
{
    bytes lead;
    // FF FF: D=2048, L=35, valid once 2048 bytes exist
    bytes s = after_lead(2048, 0xFF, 0xFF, &lead);
    outcome r = run(s, 2048 + 35);
    EXPECT_EQ(r.result, ST_OK);
    bytes want = lead;
    want.insert(want.end(), lead.begin(), lead.begin() + 35);
    expect_output(r, want);

    // at 2047 bytes the same operand reaches one byte too far
    s = after_lead(2047, 0xFF, 0xFF, &lead);
    r = run(s, 2047 + 35);
    EXPECT_EQ(r.result, ERR_BAD_REF);
    expect_output(r, lead);

    // FF DF: D=2047, L=35
    s = after_lead(2047, 0xFF, 0xDF, &lead);
    r = run(s, 2047 + 35);
    EXPECT_EQ(r.result, ST_OK);
    want = lead;
    want.insert(want.end(), lead.begin(), lead.begin() + 35);
    expect_output(r, want);
}

TEST(DecQvzlz, LiteralRunNeedsOneByteAfterIt)
{
    // 255 bytes, then a skip over zero bytes and the end mark
    stream_build w = run_of(255);
    bytes want(w.s.begin() + 2, w.s.end());
    w.end();
    ASSERT_EQ(w.s.size(), 2 + 255 + 2u);
    outcome r = run(w.s, 255);
    EXPECT_EQ(r.result, ST_OK);
    expect_output(r, want);

    // cut after the last literal byte: the run itself fails and writes nothing
    bytes cut = run_of(255).s;
    r = run(cut, 255);
    EXPECT_EQ(r.result, ERR_OVERRUN);
    expect_output(r, {});

    // one byte after the run: the run passes, the skip after it does not
    cut.push_back(0x00);
    r = run(cut, 255);
    EXPECT_EQ(r.result, ERR_OVERRUN);
    expect_output(r, want);
}

TEST(DecQvzlz, EmptyRunConsumesItsCountByte)
{
    // empty run, literal, skip 0, end
    bytes s = {0x07, 0x00, 0x41, 0x00, 0x00};
    outcome r = run(s, 1);
    EXPECT_EQ(r.result, ST_OK);
    expect_output(r, {0x41});
}

TEST(DecQvzlz, SkipPassesOverExactlyItsCount)
{
    // skip over 255 bytes (never read), then literal, skip 0, end
    bytes s = {0x00, 0xFF};
    s.insert(s.end(), 255, 0x55);
    bytes tail = {0x01, 0x41, 0x00, 0x00};
    s.insert(s.end(), tail.begin(), tail.end());
    outcome r = run(s, 1);
    EXPECT_EQ(r.result, ST_OK);
    expect_output(r, {0x41});

    // landing exactly on srclen fails at the next group start
    bytes land = {0x00, 0x03, 0x01, 0x02, 0x03};
    EXPECT_EQ(run(land, 1).result, ERR_OVERRUN);
}

TEST(DecQvzlz, LengthFieldZeroCopiesFour)
{
    // literal, ref D=1 L=4, skip 0, end
    bytes s = {0x09, 0x41, 0x00, 0x00, 0x00, 0x00};
    outcome r = run(s, 5);
    EXPECT_EQ(r.result, ST_OK);
    expect_output(r, bytes(5, 0x41));
}

}  // namespace
