// The encoders behind enc_qvzlz, one per kind of parse.
#ifndef UNQVZ_ENC_INTERNAL_H
#define UNQVZ_ENC_INTERNAL_H

#include "codec/enc_qvzlz.h"
#include "codec/enc_stream.h"

// How an optimal-parse level finds matches.
struct opt_params {
    int depth;      // candidates tried per position; 0: every one in the window
    size_t nice;    // chains: a carried match this long leaves one candidate to try
    bool tree;      // binary-tree match finder instead of hash chains
    bool exact;     // count flag bytes exactly (four phases) in the parse
};

// Each returns false when memory runs out; a full output shows in w->full.
bool enc_greedy(const uint8_t* src, size_t n, stream_writer* w, const enc_progress* prog);
bool enc_optimal(const uint8_t* src, size_t n, stream_writer* w, const opt_params* par,
                 const enc_progress* prog);

#endif
