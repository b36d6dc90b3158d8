/*
 * Packs a buffer with a greedy match search and can wrap the stream in a container. At each
 * position the encoder follows a hash chain of earlier positions. It emits the pending literals
 * before a match it accepts, and the end mark last. The container puts a 16-byte header before
 * that stream.
 */
#include "fixture_enc.h"

#include <cstring>

#include "stream_build.h"

namespace {

constexpr size_t window = QVZLZ_WINDOW;
constexpr size_t min_match = QVZLZ_MIN_MATCH;
constexpr size_t max_match = QVZLZ_MAX_MATCH;
constexpr int hash_bits = 15;
constexpr int chain_depth = 16;

// Literals as runs of up to 255 bytes, but up to four bytes as single
// literals, which are cheaper than a run.
void literals(stream_build* w, const uint8_t* p, size_t n)
{
    // 258 bytes become a run of 255 and three single literals.
    while (n > 4) {
        size_t run = n < QVZLZ_MAX_RUN ? n : QVZLZ_MAX_RUN;
        w->run(p, run);
        p += run;
        n -= run;
    }
    for (; n > 0; n--, p++)
        w->literal(*p);
}

uint32_t hash4(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return (v * 2654435761u) >> (32 - hash_bits);
}

}  // namespace

std::vector<uint8_t> fixture_encode(const uint8_t* src, size_t n)
{
    stream_build w;
    std::vector<int64_t> head(size_t(1) << hash_bits, -1);
    std::vector<int64_t> prev(window, -1);

    auto insert = [&](size_t p) {
        uint32_t h = hash4(src + p);
        // Links are kept per position modulo the window, so a new position overwrites the one a
        // full window back.
        prev[p % window] = head[h];
        head[h] = int64_t(p);
    };

    size_t lit = 0;   // start of the pending literals
    size_t p = 0;
    while (p + min_match <= n) {
        size_t best_len = 0, best_dist = 0;
        int64_t c = head[hash4(src + p)];
        // Position p is inserted only after its search, so the link of p - window is still intact
        // here.
        for (int depth = 0; c >= 0 && p - size_t(c) <= window && depth < chain_depth; depth++) {
            size_t limit = n - p < max_match ? n - p : max_match;
            size_t len = 0;
            while (len < limit && src[size_t(c) + len] == src[p + len])
                len++;
            // On equal lengths the nearer match stays, since the chain runs from newest to oldest.
            if (len > best_len) {
                best_len = len;
                best_dist = p - size_t(c);
            }
            c = prev[size_t(c) % window];
        }
        if (best_len < min_match) {
            insert(p);
            p++;
            continue;
        }
        literals(&w, src + lit, p - lit);
        w.ref(best_dist, best_len);
        for (size_t end = p + best_len; p < end; p++)
            if (p + min_match <= n)
                insert(p);
        lit = p;
    }
    literals(&w, src + lit, n - lit);
    w.end();
    return w.s;
}

std::vector<uint8_t> fixture_container(const std::string& ext, const uint8_t* src, size_t n)
{
    std::vector<uint8_t> stream = fixture_encode(src, n);
    std::vector<uint8_t> c = {'Q', 'V', 'Z', 2, 0, 0, 0, 0};
    // A shorter extension stays zero-padded; a longer one is cut to four bytes.
    memcpy(c.data() + 4, ext.data(), ext.size() < 4 ? ext.size() : 4);
    // Packed size first, then unpacked, high byte first: 258 becomes 0, 0, 1, 2.
    for (uint32_t v : {uint32_t(stream.size()), uint32_t(n)})
        for (int s = 24; s >= 0; s -= 8)
            c.push_back(uint8_t(v >> s));
    c.insert(c.end(), stream.begin(), stream.end());
    return c;
}
