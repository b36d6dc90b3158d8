// The encoder: every level round-trips exactly, stays within its bound and
// its output buffer, and level 9 gives the smallest stream there is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/status.h"
#include "codec/dec_qvzlz.h"
#include "codec/enc_internal.h"
#include "codec/enc_qvzlz.h"
#include "enc_test_util.h"

namespace {

using namespace enc_test;

// A block repeated exactly `dist` bytes later, with random bytes between.
bytes repeat_at(size_t dist, size_t len)
{
    bytes v = random_bytes(dist + len, 11);
    std::copy(v.begin(), v.begin() + long(len), v.begin() + long(dist));
    return v;
}

struct sample {
    const char* what;
    bytes data;
};

std::vector<sample> samples()
{
    std::vector<sample> s = {
        {"empty", {}},
        {"one byte", {0x41}},
        {"three bytes", {1, 2, 3}},
        {"a run of one byte", bytes(100000, 0)},
        {"random", random_bytes(70000, 1)},
        {"two letters", random_bytes(50000, 2, 2)},
        {"text", text(200000)},
        {"a repeat at distance 2048", repeat_at(2048, 40)},
        {"a repeat at distance 2049", repeat_at(2049, 40)},
        {"a repeat of length 4", repeat_at(300, 4)},
        {"a repeat of length 35", repeat_at(300, 35)},
    };
    for (size_t period = 1; period <= 40; period++) {
        bytes v(4000 + period * 13);
        for (size_t k = 0; k < v.size(); k++)
            v[k] = uint8_t(k % period * 37);
        s.push_back({"periodic", v});
    }
    return s;
}

TEST(Encoder, EveryLevelRestoresEveryByte)
{
    for (const sample& t : samples()) {
        for (int level = ENC_LEVEL_MIN; level <= ENC_LEVEL_MAX; level++) {
            SCOPED_TRACE(std::string(t.what) + ", size " + std::to_string(t.data.size()) +
                         ", level " + std::to_string(level));
            bytes s = encode(t.data, level);
            EXPECT_LE(s.size(), enc_qvzlz_bound(t.data.size()));
            expect_restores(s, t.data);
        }
    }
}

TEST(Encoder, FindsMatchesAtTheWindowEdgeOnly)
{
    // 40 repeated bytes pay for a back-reference at distance 2048 but not
    // at 2049, which the format cannot express.
    for (int level : {1, 6, 9}) {
        size_t near = encode(repeat_at(2048, 40), level).size();
        size_t far = encode(repeat_at(2049, 40), level).size();
        EXPECT_LT(near + 30, far) << level;
    }
}

TEST(Encoder, BoundCoversIncompressibleInput)
{
    for (size_t n : {size_t(0), size_t(1), size_t(254), size_t(255), size_t(256), size_t(1020),
                     size_t(100000)}) {
        bytes data = random_bytes(n, uint32_t(n) + 5);
        for (int level : {1, 6, 9})
            EXPECT_LE(encode(data, level).size(), enc_qvzlz_bound(n)) << n;
        EXPECT_LT(enc_qvzlz_bound(n), n + n / 100 + 16);
    }
}

// Small limits make the parse drop choices and write them back later,
// backwards from where they end; that must keep within cap too. The finder
// runs again over dropped blocks (tiny), or what it found is kept for all
// of them (kept) or for some (some_kept).
const opt_limits tiny = {256, 512, 0};
const opt_limits kept = {256, 512, size_t(1) << 30};
const opt_limits some_kept = {256, 1024, 3 * 256 * 7};

TEST(Encoder, NeverWritesPastItsBuffer)
{
    struct {
        const char* what;
        bytes data;
        opt_limits lim;
    } cases[] = {
        {"text", text(5000), enc_limits(5000)},
        {"a run of one byte, choices dropped", bytes(30000, 0), tiny},
        {"period 5, choices dropped", periodic(30000, 5), tiny},
        {"period 5, choices dropped, finds kept", periodic(30000, 5), kept},
    };
    for (const auto& t : cases) {
        const bytes& data = t.data;
        for (int level : {1, 6, 9}) {
            SCOPED_TRACE(std::string(t.what) + ", level " + std::to_string(level));
            bytes want(enc_qvzlz_bound(data.size()));
            size_t need = 0;
            ASSERT_EQ(enc_span(data.data(), data.size(), 0, data.size(), level, want.data(),
                               want.size(), &need, nullptr, &t.lim),
                      ST_OK);
            want.resize(need);
            for (size_t cap : {size_t(0), size_t(1), need / 2, need - 1}) {
                bytes out(cap + 64, 0xEE);
                size_t len = 12345;
                EXPECT_EQ(enc_span(data.data(), data.size(), 0, data.size(), level, out.data(),
                                   cap, &len, nullptr, &t.lim),
                          ERR_OVERRUN);
                EXPECT_EQ(len, 12345u) << "the size is left alone on failure";
                for (size_t k = cap; k < out.size(); k++)
                    ASSERT_EQ(out[k], 0xEE) << "cap " << cap;
            }
            bytes out(need);
            size_t len = 0;
            EXPECT_EQ(enc_span(data.data(), data.size(), 0, data.size(), level, out.data(), need,
                               &len, nullptr, &t.lim),
                      ST_OK);
            EXPECT_EQ(out, want);
        }
    }
}

TEST(Encoder, RefusesMissingBuffers)
{
    uint8_t src[4] = {1, 2, 3, 4}, dst[64];
    size_t len = 99;
    EXPECT_EQ(enc_qvzlz(src, 4, 6, nullptr, sizeof dst, &len, nullptr), ERR_BAD_ARG);
    EXPECT_EQ(enc_qvzlz(nullptr, 4, 6, dst, sizeof dst, &len, nullptr), ERR_BAD_ARG);
    EXPECT_EQ(enc_qvzlz(src, 4, 6, dst, sizeof dst, nullptr, nullptr), ERR_BAD_ARG);
    EXPECT_EQ(len, 99u);
    // No input at all is a stream of its end mark alone.
    EXPECT_EQ(enc_qvzlz(nullptr, 0, 6, dst, sizeof dst, &len, nullptr), ST_OK);
    EXPECT_EQ(len, 1u);
}

// The smallest stream for data, by trying every command at every point:
// literals, runs of every length (empty ones too), back-references of every
// length at every distance, and skips over nothing that close a group
// early. Memoised on the position and the number of commands in the open
// group, since the rest of the stream's size depends on nothing else.
struct exhaustive {
    const bytes& d;
    std::vector<std::vector<int>> memo;

    explicit exhaustive(const bytes& data) : d(data), memo(data.size() + 1) {}

    // Bytes still to come from position p, for 0..3 commands in the group.
    const std::vector<int>& rest(size_t p)
    {
        std::vector<int>& r = memo[p];
        if (!r.empty())
            return r;
        size_t n = d.size();
        int a[4];
        for (unsigned m = 0; m < 4; m++) {
            int flag = m == 0;
            unsigned next = (m + 1) & 3;
            int best = p == n ? (m ? 2 : 1) : 1 << 30;   // close, then the end mark
            if (p < n)
                best = std::min(best, flag + 1 + rest(p + 1)[next]);
            for (size_t len = 1; len <= 255 && p + len <= n; len++)
                best = std::min(best, flag + 1 + int(len) + rest(p + len)[next]);
            for (size_t dist = 1; dist <= std::min<size_t>(p, 2048); dist++) {
                for (size_t len = 1; len <= 35 && p + len <= n; len++) {
                    if (d[p + len - 1] != d[p + len - 1 - dist])
                        break;
                    if (len >= 4)
                        best = std::min(best, flag + 2 + rest(p + len)[next]);
                }
            }
            a[m] = best;
        }
        // Commands that consume nothing stay at p: an empty run moves to the
        // next code of the group, a skip over nothing ends the group.
        for (int round = 0; round < 8; round++) {
            for (unsigned m = 0; m < 4; m++) {
                a[m] = std::min(a[m], (m == 0) + 1 + a[(m + 1) & 3]);
                if (m != 0)
                    a[m] = std::min(a[m], 1 + a[0]);
            }
        }
        r.assign(a, a + 4);
        return r;
    }
};

void for_each_word(unsigned alphabet, size_t max_len, void (*fn)(const bytes&))
{
    for (size_t n = 1; n <= max_len; n++) {
        bytes w(n, 'a');
        for (;;) {
            fn(w);
            size_t k = 0;
            while (k < n && w[k] == 'a' + alphabet - 1)
                w[k++] = 'a';
            if (k == n)
                break;
            w[k]++;
        }
    }
}

void check_optimum(const bytes& w)
{
    exhaustive e(w);
    bytes s = encode(w, ENC_LEVEL_MAX);
    ASSERT_EQ(int(s.size()), e.rest(0)[0]) << std::string(w.begin(), w.end());
    expect_restores(s, w);
}

TEST(Encoder, BestIsTheSmallestStreamOnShortWords)
{
    for_each_word(2, 12, check_optimum);
    for_each_word(3, 8, check_optimum);
}

// Longest matches by brute force, then the cheapest parse over them with
// plain loops: what level 9 must reach on inputs long enough for its
// window, its match finder and its incremental output to matter.
size_t reference_optimum(const bytes& d)
{
    size_t n = d.size();
    std::vector<size_t> len(n, 0);
    for (size_t p = 0; p < n; p++) {
        for (size_t dist = 1; dist <= std::min<size_t>(p, 2048); dist++) {
            size_t l = 0;
            while (l < 35 && p + l < n && d[p + l] == d[p + l - dist])
                l++;
            len[p] = std::max(len[p], l);
            if (len[p] == std::min<size_t>(35, n - p))
                break;   // none is longer
        }
    }
    const int64_t inf = int64_t(1) << 40;
    std::vector<int64_t> cost(4 * (n + 1), inf);
    cost[0] = 0;
    for (size_t p = 0; p < n; p++) {
        for (unsigned m = 0; m < 4; m++) {
            int64_t c = cost[p * 4 + m];
            if (c >= inf)
                continue;
            int64_t at = c + (m == 0);
            unsigned nm = (m + 1) & 3;
            auto relax = [&](size_t q, int64_t v) {
                cost[q * 4 + nm] = std::min(cost[q * 4 + nm], v);
            };
            relax(p + 1, at + 1);
            for (size_t r = 2; r <= 255 && p + r <= n; r++)
                relax(p + r, at + 1 + int64_t(r));
            for (size_t l = 4; l <= len[p]; l++)
                relax(p + l, at + 2);
        }
    }
    int64_t best = inf;
    for (unsigned m = 0; m < 4; m++)
        best = std::min(best, cost[n * 4 + m] + (m ? 2 : 1));
    return size_t(best);
}

TEST(Encoder, BestMatchesTheReferenceOptimumOnLongerInputs)
{
    ENC_TEST_ONE_THREAD();
    std::vector<bytes> inputs = {random_bytes(90000, 21, 3), random_bytes(40000, 22, 2),
                                 text(60000), repeat_at(2048, 300)};
    bytes mixed = random_bytes(50000, 23, 4);
    for (size_t k = 0; k < mixed.size(); k += 997)   // long repeats here and there
        for (size_t j = 1; j < 60 && k + j < mixed.size(); j++)
            mixed[k + j] = mixed[k];
    inputs.push_back(mixed);
    for (const bytes& d : inputs) {
        bytes s = encode(d, ENC_LEVEL_MAX);
        EXPECT_EQ(s.size(), reference_optimum(d));
        expect_restores(s, d);
    }
}

// Where the cheapest paths of the four phases never meet (a run of one
// byte value, a short period, a de Bruijn sequence), the parse drops
// choices and computes them again; level 9 stays the optimum, with small
// limits (many dropped blocks) as with the default ones.
TEST(Encoder, BestMatchesTheReferenceOptimumWherePathsNeverMeet)
{
    ENC_TEST_ONE_THREAD();
    struct {
        const char* what;
        bytes data;
    } cases[] = {
        {"a run of one byte", bytes(70000, 0)},
        {"period 2", periodic(70000, 2)},
        {"period 5", periodic(70000, 5)},
        {"de Bruijn", debruijn(1 << 16, 16)},
        {"runs between random bytes", [] {
             bytes v = random_bytes(60000, 7);
             std::fill(v.begin() + 3000, v.begin() + 40000, uint8_t(9));
             return v;
         }()},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        size_t best = reference_optimum(t.data);
        for (opt_limits lim :
             {tiny, kept, opt_limits{1024, 4096, 0}, enc_limits(t.data.size())}) {
            bytes s(enc_qvzlz_bound(t.data.size()));
            size_t len = 0;
            ASSERT_EQ(enc_span(t.data.data(), t.data.size(), 0, t.data.size(), ENC_LEVEL_MAX,
                               s.data(), s.size(), &len, nullptr, &lim),
                      ST_OK);
            s.resize(len);
            EXPECT_EQ(len, best) << "block " << lim.block << ", keep " << lim.keep;
            expect_restores(s, t.data);
        }
    }
}

// The limits trade memory for time and nothing else: a block computed again
// from its checkpoint makes the choices it made the first time, so every
// level's stream is the same to the byte.
TEST(Encoder, StreamDoesNotDependOnTheLimits)
{
    ENC_TEST_ONE_THREAD();
    struct {
        const char* what;
        bytes data;
    } cases[] = {
        {"a run of one byte", bytes(50000, 0)},
        {"period 5", periodic(50000, 5)},
        {"period 13", periodic(50000, 13)},
        {"de Bruijn", debruijn(1 << 16, 16)},
        {"three letters", random_bytes(60000, 12, 3)},
        {"text and records", mixed(1 << 20)},
    };
    const opt_limits limits[] = {tiny, kept, some_kept, {1000, 3000, 0}};
    for (const auto& t : cases) {
        size_t n = t.data.size();
        for (int level = 2; level <= ENC_LEVEL_MAX; level++) {
            bytes want = encode(t.data, level);
            for (const opt_limits& lim : limits) {
                SCOPED_TRACE(std::string(t.what) + ", level " + std::to_string(level) +
                             ", block " + std::to_string(lim.block) + ", keep " +
                             std::to_string(lim.keep));
                bytes s(enc_qvzlz_bound(n));
                size_t len = 0;
                ASSERT_EQ(enc_span(t.data.data(), n, 0, n, level, s.data(), s.size(), &len,
                                   nullptr, &lim),
                          ST_OK);
                s.resize(len);
                EXPECT_EQ(s, want);
            }
        }
    }
}

TEST(Encoder, NoLevelBeatsTheBest)
{
    std::vector<bytes> inputs = {text(300000), random_bytes(200000, 31, 5), records(300000)};
    for (const bytes& d : inputs) {
        size_t best = encode(d, ENC_LEVEL_MAX).size();
        for (int level = ENC_LEVEL_MIN; level < ENC_LEVEL_MAX; level++)
            EXPECT_GE(encode(d, level).size(), best) << "level " << level;
    }
}

// Through a long run of one byte the cheapest paths of different phases run
// side by side for megabytes; the encoder must still decide them in bounded
// memory and stay within a few bytes of the greedy parse, which is optimal
// there.
TEST(Encoder, LongRunsOfOneByteStayCorrect)
{
    ENC_TEST_ONE_THREAD();
    bytes data(9 << 20, 0);
    bytes noise = random_bytes(3000, 41);
    std::copy(noise.begin(), noise.end(), data.begin() + (5 << 20));
    size_t greedy = encode(data, 1).size();
    for (int level : {2, 6, 8, 9}) {
        bytes s = encode(data, level);
        expect_restores(s, data);
        EXPECT_LE(s.size(), greedy + 8) << level;
    }
}

// Level 9 is exact at every size: on long inputs of each kind whose paths
// ran side by side for megabytes (and which the parse once cut short), no
// level gives a smaller stream. 16 MiB; 2 MiB under the sanitizers, where
// nine levels on 16 MiB take minutes (the dropping and computing again
// starts at 128 KiB, so they still run through it there).
struct long_input {
    const char* name;
    bytes (*make)(size_t n);
};

const long_input long_inputs[] = {
    {"RandomBlockOf2049Repeated", [](size_t n) { return repeated_block(n, 2049); }},
    {"Zeros", [](size_t n) { return bytes(n, 0); }},
    {"Period2", [](size_t n) { return periodic(n, 2); }},
    {"DeBruijn", [](size_t n) { return debruijn(n, 24); }},
    {"TextAndRecords", [](size_t n) { return mixed(n); }},
};

void PrintTo(const long_input& i, std::ostream* os)
{
    *os << i.name;
}

class BestAtEverySize : public ::testing::TestWithParam<long_input> {};

TEST_P(BestAtEverySize, NoLevelIsSmaller)
{
    ENC_TEST_ONE_THREAD();
    size_t n = ENC_TEST_SANITIZED ? size_t(2) << 20 : size_t(16) << 20;
    bytes data = GetParam().make(n);
    bytes best = encode(data, ENC_LEVEL_MAX);
    expect_restores(best, data);
    for (int level = ENC_LEVEL_MIN; level < ENC_LEVEL_MAX; level++)
        EXPECT_LE(best.size(), encode(data, level).size()) << "level " << level;
}

INSTANTIATE_TEST_SUITE_P(Encoder, BestAtEverySize, ::testing::ValuesIn(long_inputs),
                         [](const ::testing::TestParamInfo<long_input>& i) {
                             return std::string(i.param.name);
                         });

struct progress_log {
    std::vector<size_t> done;
};

TEST(Encoder, ReportsProgressInOrder)
{
    bytes data = text(3 << 20);
    for (int level : {1, 6, 9}) {
        progress_log log;
        enc_progress p = {[](void* ctx, size_t done) {
                              static_cast<progress_log*>(ctx)->done.push_back(done);
                          },
                          &log};
        bytes out(enc_qvzlz_bound(data.size()));
        size_t len = 0;
        ASSERT_EQ(enc_qvzlz(data.data(), data.size(), level, out.data(), out.size(), &len, &p),
                  ST_OK);
        ASSERT_FALSE(log.done.empty()) << level;
        EXPECT_TRUE(std::is_sorted(log.done.begin(), log.done.end()));
        EXPECT_LE(log.done.back(), data.size());
    }
}

}  // namespace
