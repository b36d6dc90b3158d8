// The encoders behind enc_qvzlz and enc_qvzlz_segment, one per kind of
// parse. Each encodes a span src[lo .. hi) of an input that is whole in
// memory: back-references may reach up to 2048 bytes before lo, none runs
// past hi, and the span starts a new group.
#ifndef UNQVZ_ENC_INTERNAL_H
#define UNQVZ_ENC_INTERNAL_H

#include "codec/enc_qvzlz.h"
#include "codec/enc_stream.h"

// What a level does: the parse, and for an optimal parse its finder.
enum enc_strategy {
    ENC_GREEDY,   // one hash probe a position, the first match taken
    ENC_CHAINS,   // lean parse a stretch at a time over hash chains (enc_chained.cpp)
    ENC_TREE,     // lean optimal parse over the binary tree (enc_tree.h)
    ENC_EXACT,    // exact optimal parse over the binary tree
};

struct enc_params {
    enc_strategy strategy;
    int depth;     // ENC_CHAINS: candidates tried per search
    size_t nice;   // ENC_CHAINS: no search where the carried match is this long
    size_t skip;   // ENC_CHAINS: after k searches in a row that found nothing,
                   // the next min(k, skip) positions where nothing is carried
                   // are not searched
};

// How much of an optimal parse is held in memory. The stream does not
// depend on these (the tests hold it to that); they trade memory for time.
struct opt_limits {
    size_t block;   // positions between checkpoints of the parse, at least 256
    size_t keep;    // the choices of at most this many positions are held
                    // (at least 2 * block); older ones are computed again
                    // from a checkpoint when the path through them is known
    size_t memo;    // bytes that the checkpoints and what the finder found
                    // in dropped blocks (3 a position, so that those are not
                    // searched again) may take together; checkpoints are
                    // made beyond it
};

// The limits enc_qvzlz uses for an input of len bytes.
opt_limits enc_limits(size_t len);

// Each returns false when memory runs out; a full output shows in w->full.
// None closes the stream or its last group; last says which of the two
// will follow (the optimal parse counts it in its cost).
bool enc_greedy(const uint8_t* src, size_t lo, size_t hi, stream_writer* w,
                const enc_progress* prog);
bool enc_optimal(const uint8_t* src, size_t lo, size_t hi, bool last, stream_writer* w,
                 const enc_params* par, const opt_limits* lim, const enc_progress* prog);
bool enc_chained(const uint8_t* src, size_t lo, size_t hi, stream_writer* w,
                 const enc_params* par, const enc_progress* prog);

// enc_qvzlz (lo 0, hi n) or enc_qvzlz_segment (lo at) with the limits
// given; the stream ends with the end mark when hi is n, else with its
// last group closed.
int32_t enc_span(const uint8_t* src, size_t n, size_t lo, size_t hi, int level, uint8_t* dst,
                 size_t cap, size_t* len, const enc_progress* progress, const opt_limits* lim);

#endif
