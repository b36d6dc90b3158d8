// Segments: each ENC_SEGMENT bytes of the input encoded on its own, with
// the 2048 bytes before it as its window, so that the packer can encode
// them on several threads at once and join the streams.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/status.h"
#include "codec/dec_qvzlz.h"
#include "codec/enc_qvzlz.h"
#include "enc_test_util.h"

namespace {

using namespace enc_test;

size_t segment_count(size_t n)
{
    return n ? (n + ENC_SEGMENT - 1) / ENC_SEGMENT : 1;
}

bytes encode_one(const bytes& data, size_t at, int level)
{
    bytes out(enc_qvzlz_segment_bound(data.size(), at));
    size_t len = 0;
    EXPECT_EQ(enc_qvzlz_segment(data.data(), data.size(), at, level, out.data(), out.size(),
                                &len, nullptr),
              ST_OK)
        << "segment at " << at;
    out.resize(len);
    return out;
}

// The reference: every segment in order, one after another.
std::vector<bytes> encode_segments(const bytes& data, int level)
{
    std::vector<bytes> s;
    for (size_t k = 0; k < segment_count(data.size()); k++)
        s.push_back(encode_one(data, k * ENC_SEGMENT, level));
    return s;
}

bytes join(const std::vector<bytes>& parts, size_t count)
{
    bytes v;
    for (size_t k = 0; k < count; k++)
        v.insert(v.end(), parts[k].begin(), parts[k].end());
    return v;
}

// The joined streams decode to the input; and the streams of the first k
// segments, with an end mark after them, decode to the input up to the
// end of segment k: each segment ends exactly at its end, its last group
// closed.
void expect_joined_restores(const std::vector<bytes>& parts, const bytes& data)
{
    expect_restores(join(parts, parts.size()), data);
    for (size_t k = 1; k < parts.size(); k++) {
        bytes prefix = join(parts, k);
        prefix.push_back(0);
        bytes want(data.begin(), data.begin() + long(k * ENC_SEGMENT));
        SCOPED_TRACE("the first " + std::to_string(k) + " segments");
        expect_restores(prefix, want);
    }
}

struct sample {
    const char* what;
    bytes data;
};

// Inputs across several boundaries: one inside a long run, one exactly at
// the end, one a byte before it.
std::vector<sample> samples()
{
    const size_t S = ENC_SEGMENT;
    bytes run_across = mixed(2 * S + 5000);
    std::fill(run_across.begin() + long(S - 70000), run_across.begin() + long(S + 90000),
              uint8_t(0));
    return {
        {"text and records over three boundaries", mixed(3 * S + 12345)},
        {"a run of one byte across a boundary", run_across},
        {"two segments exactly", mixed(2 * S)},
        {"one byte past two segments", mixed(2 * S + 1)},
        {"period 2 over two boundaries", periodic(2 * S + 7, 2)},
    };
}

TEST(EncoderSegments, JoinedStreamsRestoreTheInput)
{
    ENC_TEST_ONE_THREAD();
    for (const sample& t : samples()) {
        for (int level : {1, 2, 6, 8, 9}) {
            SCOPED_TRACE(std::string(t.what) + ", level " + std::to_string(level));
            std::vector<bytes> parts = encode_segments(t.data, level);
            ASSERT_EQ(parts.size(), segment_count(t.data.size()));
            for (size_t k = 0; k < parts.size(); k++)
                EXPECT_LE(parts[k].size(), enc_qvzlz_segment_bound(t.data.size(), k * ENC_SEGMENT));
            expect_joined_restores(parts, t.data);
        }
    }
}

// Level 9 is the optimum for each segment under the segments' rules, so no
// level gives a smaller segment, nor a smaller joined stream.
TEST(EncoderSegments, BestIsNeverLarger)
{
    ENC_TEST_ONE_THREAD();
    for (const sample& t : samples()) {
        std::vector<bytes> best = encode_segments(t.data, ENC_LEVEL_MAX);
        for (int level = ENC_LEVEL_MIN; level < ENC_LEVEL_MAX; level++) {
            std::vector<bytes> other = encode_segments(t.data, level);
            for (size_t k = 0; k < best.size(); k++)
                EXPECT_LE(best[k].size(), other[k].size())
                    << t.what << ", level " << level << ", segment " << k;
        }
    }
}

// An input of one segment is the whole stream, and no input at all is the
// end mark alone.
TEST(EncoderSegments, OneSegmentIsTheWholeStream)
{
    ENC_TEST_ONE_THREAD();
    for (const bytes& data : {text(100000), bytes(ENC_SEGMENT, 7), bytes()}) {
        for (int level = ENC_LEVEL_MIN; level <= ENC_LEVEL_MAX; level++)
            EXPECT_EQ(encode_one(data, 0, level), encode(data, level))
                << data.size() << " bytes, level " << level;
    }
}

// A segment's back-references reach into the 2048 bytes before it, so a
// block repeated right after a boundary costs a few bytes per 35.
TEST(EncoderSegments, WindowReachesBeforeTheSegment)
{
    bytes data = random_bytes(ENC_SEGMENT + 4096, 8);
    std::copy(data.begin() + long(ENC_SEGMENT - 2048), data.begin() + long(ENC_SEGMENT),
              data.begin() + long(ENC_SEGMENT));
    for (int level : {1, 6, 9}) {
        size_t second = encode_one(data, ENC_SEGMENT, level).size();
        // 2048 random bytes as literals, and 2048 that repeat.
        EXPECT_LT(second, 2048 + 2048 / 8) << "level " << level;
    }
}

TEST(EncoderSegments, RefusesWhatIsNotASegment)
{
    bytes data = text(ENC_SEGMENT + 10);
    uint8_t out[64];
    size_t len = 5;
    for (size_t at : {size_t(1), ENC_SEGMENT - 1, 2 * ENC_SEGMENT, ENC_SEGMENT + 10}) {
        EXPECT_EQ(enc_qvzlz_segment(data.data(), data.size(), at, 6, out, sizeof out, &len,
                                    nullptr),
                  ERR_BAD_ARG)
            << at;
    }
    EXPECT_EQ(enc_qvzlz_segment(data.data(), data.size(), 0, 6, nullptr, 64, &len, nullptr),
              ERR_BAD_ARG);
    EXPECT_EQ(len, 5u);
}

TEST(EncoderSegments, NeverWritesPastItsBuffer)
{
    ENC_TEST_ONE_THREAD();
    bytes data = mixed(2 * ENC_SEGMENT + 100);
    for (int level : {1, 6, 9}) {
        for (size_t at : {size_t(0), 2 * ENC_SEGMENT}) {
            size_t need = encode_one(data, at, level).size();
            for (size_t cap : {size_t(0), need / 2, need - 1}) {
                bytes out(cap + 64, 0xEE);
                size_t len = 3;
                EXPECT_EQ(enc_qvzlz_segment(data.data(), data.size(), at, level, out.data(), cap,
                                            &len, nullptr),
                          ERR_OVERRUN);
                EXPECT_EQ(len, 3u);
                for (size_t k = cap; k < out.size(); k++)
                    ASSERT_EQ(out[k], 0xEE) << "level " << level << ", at " << at << ", cap " << cap;
            }
        }
    }
}

TEST(EncoderSegments, ReportProgressWithinTheSegment)
{
    bytes data = text(2 * ENC_SEGMENT);
    for (int level : {1, 6, 9}) {
        std::vector<size_t> done;
        enc_progress p = {[](void* ctx, size_t d) {
                              static_cast<std::vector<size_t>*>(ctx)->push_back(d);
                          },
                          &done};
        bytes out(enc_qvzlz_segment_bound(data.size(), ENC_SEGMENT));
        size_t len = 0;
        ASSERT_EQ(enc_qvzlz_segment(data.data(), data.size(), ENC_SEGMENT, level, out.data(),
                                    out.size(), &len, &p),
                  ST_OK);
        ASSERT_FALSE(done.empty()) << level;
        EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
        EXPECT_LE(done.back(), ENC_SEGMENT);
    }
}

// Segments encoded on several threads at once, in whatever order the
// threads take them, give the bytes of the one-by-one reference.
TEST(EncoderSegments, ThreadsGiveTheSameStream)
{
    bytes data = mixed(5 * ENC_SEGMENT + 999);
    size_t count = segment_count(data.size());
    for (int level : {1, 6, 9}) {
        std::vector<bytes> want = encode_segments(data, level);
        std::vector<bytes> got(count);
        std::vector<int32_t> status(count, -1);
        std::atomic<size_t> next_segment(0);
        auto work = [&] {
            for (size_t k; (k = next_segment++) < count;) {
                size_t at = k * ENC_SEGMENT;
                got[k].resize(enc_qvzlz_segment_bound(data.size(), at));
                size_t len = 0;
                status[k] = enc_qvzlz_segment(data.data(), data.size(), at, level, got[k].data(),
                                              got[k].size(), &len, nullptr);
                got[k].resize(len);
            }
        };
        std::vector<std::thread> pool;
        for (int t = 0; t < 4; t++)
            pool.emplace_back(work);
        for (std::thread& t : pool)
            t.join();
        for (size_t k = 0; k < count; k++) {
            EXPECT_EQ(status[k], ST_OK) << "level " << level << ", segment " << k;
            EXPECT_EQ(got[k], want[k]) << "level " << level << ", segment " << k;
        }
    }
}

}  // namespace
