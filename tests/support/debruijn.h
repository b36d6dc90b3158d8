// An input that is hard for a match finder, for the encoder's tests and the
// packing benchmark alike.
#ifndef UNQVZ_DEBRUIJN_H
#define UNQVZ_DEBRUIJN_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The binary de Bruijn sequence of the given order (2^order bytes of 0 and
// 1, each word of order bits once), cut or repeated to n bytes: every
// window of the input looks different, and two letters make the finders'
// trees deep.
inline std::vector<uint8_t> debruijn(size_t n, unsigned order)
{
    std::vector<uint8_t> seq;
    std::vector<int> w(1, -1);
    for (;;) {
        w.back()++;
        if (order % w.size() == 0)
            for (int b : w)
                seq.push_back(uint8_t(b));
        size_t len = w.size();
        while (w.size() < order)
            w.push_back(w[w.size() - len]);
        while (!w.empty() && w.back() == 1)
            w.pop_back();
        if (w.empty())
            break;
    }
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; k++)
        v[k] = seq[k % seq.size()];
    return v;
}

#endif
