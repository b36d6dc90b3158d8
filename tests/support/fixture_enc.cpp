#include "fixture_enc.h"

#include <cstring>

namespace {

constexpr size_t window = 2048;
constexpr size_t min_match = 4;
constexpr size_t max_match = 35;
constexpr int hash_bits = 15;
constexpr int chain_depth = 16;

// Appends commands, opening a new flag byte every four commands.
struct writer {
    std::vector<uint8_t> out;
    size_t flag_at = 0;
    int ncmd = 0;

    void command(unsigned code)
    {
        if (ncmd == 0) {
            flag_at = out.size();
            out.push_back(0);
        }
        out[flag_at] = uint8_t(out[flag_at] | code << (2 * ncmd));
        ncmd = (ncmd + 1) & 3;
    }

    void literals(const uint8_t* p, size_t n)
    {
        // Up to four bytes are cheaper as single literals than as a run.
        while (n > 4) {
            size_t run = n < 255 ? n : 255;
            command(3);
            out.push_back(uint8_t(run));
            out.insert(out.end(), p, p + run);
            p += run;
            n -= run;
        }
        for (; n > 0; n--, p++) {
            command(1);
            out.push_back(*p);
        }
    }

    void match(size_t dist, size_t len)
    {
        unsigned v = unsigned(dist - 1) << 5 | unsigned(len - min_match);
        command(2);
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }

    // The codes left in an open group are 0: a skip over zero bytes. Then
    // the end mark.
    void finish()
    {
        if (ncmd != 0)
            out.push_back(0);
        out.push_back(0);
    }
};

uint32_t hash4(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return (v * 2654435761u) >> (32 - hash_bits);
}

}  // namespace

std::vector<uint8_t> fixture_encode(const uint8_t* src, size_t n)
{
    writer w;
    std::vector<int64_t> head(size_t(1) << hash_bits, -1);
    std::vector<int64_t> prev(window, -1);

    auto insert = [&](size_t p) {
        uint32_t h = hash4(src + p);
        prev[p % window] = head[h];
        head[h] = int64_t(p);
    };

    size_t lit = 0;   // start of the pending literals
    size_t p = 0;
    while (p + min_match <= n) {
        size_t best_len = 0, best_dist = 0;
        int64_t c = head[hash4(src + p)];
        for (int depth = 0; c >= 0 && p - size_t(c) <= window && depth < chain_depth; depth++) {
            size_t limit = n - p < max_match ? n - p : max_match;
            size_t len = 0;
            while (len < limit && src[size_t(c) + len] == src[p + len])
                len++;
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
        w.literals(src + lit, p - lit);
        w.match(best_dist, best_len);
        for (size_t end = p + best_len; p < end; p++)
            if (p + min_match <= n)
                insert(p);
        lit = p;
    }
    w.literals(src + lit, n - lit);
    w.finish();
    return w.out;
}

std::vector<uint8_t> fixture_container(const std::string& ext, const uint8_t* src, size_t n)
{
    std::vector<uint8_t> stream = fixture_encode(src, n);
    std::vector<uint8_t> c = {'Q', 'V', 'Z', 2, 0, 0, 0, 0};
    memcpy(c.data() + 4, ext.data(), ext.size() < 4 ? ext.size() : 4);
    for (uint32_t v : {uint32_t(stream.size()), uint32_t(n)})
        for (int s = 24; s >= 0; s -= 8)
            c.push_back(uint8_t(v >> s));
    c.insert(c.end(), stream.begin(), stream.end());
    return c;
}
