// What the encoder's tests share: inputs of the kinds that matter to a
// parse, encoding at a level, and the check that a stream restores its
// input exactly.
#ifndef UNQVZ_ENC_TEST_UTIL_H
#define UNQVZ_ENC_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/status.h"
#include "codec/dec_qvzlz.h"
#include "codec/enc_qvzlz.h"
#include "debruijn.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#  define ENC_TEST_SANITIZED 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#    define ENC_TEST_SANITIZED 1
#  endif
#endif
#ifndef ENC_TEST_SANITIZED
#  define ENC_TEST_SANITIZED 0
#endif

#if defined(__SANITIZE_THREAD__)
#  define ENC_TEST_TSAN 1
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define ENC_TEST_TSAN 1
#  endif
#endif
#ifndef ENC_TEST_TSAN
#  define ENC_TEST_TSAN 0
#endif

// ThreadSanitizer finds nothing in a test that starts no thread, and slows
// the encoder's long ones tenfold: those run in the other builds, the
// AddressSanitizer one among them.
#define ENC_TEST_ONE_THREAD()                                               \
    do {                                                                    \
        if (ENC_TEST_TSAN)                                                  \
            GTEST_SKIP() << "starts no thread: run by the other builds";   \
    } while (0)

namespace enc_test {

typedef std::vector<uint8_t> bytes;

inline bytes encode(const bytes& data, int level)
{
    bytes out(enc_qvzlz_bound(data.size()));
    size_t n = 0;
    EXPECT_EQ(enc_qvzlz(data.data(), data.size(), level, out.data(), out.size(), &n, nullptr),
              ST_OK);
    out.resize(n);
    return out;
}

// The stream must decode to exactly data with dstlen data.size(), and must
// not decode with one byte less of output room.
inline void expect_restores(const bytes& stream, const bytes& data)
{
    ASSERT_FALSE(stream.empty());
    bytes src = stream;
    bytes dst(data.size() + 1);
    EXPECT_EQ(dec_qvzlz(src.data(), dst.data(), uint32_t(src.size()), uint32_t(data.size())),
              ST_OK);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), dst.begin()));
    if (!data.empty()) {
        EXPECT_EQ(dec_qvzlz(src.data(), dst.data(), uint32_t(src.size()),
                            uint32_t(data.size() - 1)),
                  ERR_OVERRUN);
    }
}

inline uint32_t next(uint32_t* seed)
{
    *seed = *seed * 1664525u + 1013904223u;
    return *seed >> 8;
}

// Random bytes, or random letters from the first `alphabet` letters.
inline bytes random_bytes(size_t n, uint32_t seed, unsigned alphabet = 0)
{
    bytes v(n);
    for (uint8_t& b : v)
        b = alphabet ? uint8_t('a' + next(&seed) % alphabet) : uint8_t(next(&seed));
    return v;
}

inline bytes text(size_t n, uint32_t seed = 3)
{
    const char* words[] = {"the ", "stream ", "of ", "commands ", "flag ", "byte ", "\n",
                           "literal ", "run ", "back-reference ", "window ", "    "};
    bytes v;
    while (v.size() < n) {
        const char* w = words[next(&seed) % 12];
        v.insert(v.end(), w, w + strlen(w));
    }
    v.resize(n);
    return v;
}

// Records with small fields and old blocks again, as in binaries.
inline bytes records(size_t n, uint32_t seed = 9)
{
    bytes v;
    while (v.size() < n) {
        if (next(&seed) % 3 == 0 && v.size() > 4096) {
            size_t from = v.size() - 1 - next(&seed) % 2048;
            for (int k = 0; k < 24; k++)
                v.push_back(v[from - 20 + size_t(k)]);
        } else {
            v.push_back(uint8_t(next(&seed) & 15));
        }
    }
    v.resize(n);
    return v;
}

// n bytes with period p (p distinct values).
inline bytes periodic(size_t n, size_t p)
{
    bytes v(n);
    for (size_t k = 0; k < n; k++)
        v[k] = uint8_t(k % p * 37 + 11);
    return v;
}

// A random block of b bytes over and over.
inline bytes repeated_block(size_t n, size_t b, uint32_t seed = 17)
{
    bytes block = random_bytes(b, seed), v(n);
    for (size_t k = 0; k < n; k++)
        v[k] = block[k % b];
    return v;
}

using ::debruijn;

// Text and records in blocks of 1 MiB, as the benchmark's mix corpus
// interleaves system headers and shared libraries.
inline bytes mixed(size_t n)
{
    bytes v;
    for (uint32_t k = 0; v.size() < n; k++) {
        bytes part = k % 2 ? records(1 << 20, 9 + k) : text(1 << 20, 3 + k);
        v.insert(v.end(), part.begin(), part.end());
    }
    v.resize(n);
    return v;
}

}  // namespace enc_test

#endif
