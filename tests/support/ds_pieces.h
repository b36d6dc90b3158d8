// The caller's side of the stream decoder for the differential test and
// the fuzz target: a stream cut into pieces and its output taken in
// buffers as a plan says, every promise of the interface checked on the way,
// and dec_qvzlz's result on the whole buffers to hold it against.
#ifndef UNQVZ_DS_PIECES_H
#define UNQVZ_DS_PIECES_H

#include <cstddef>
#include <cstdint>

#include "codec/dec_stream.h"
#include "stream_gen.h"

// How one stream is cut: a kind of piece size for the pieces that start in
// [from, to), with now and then one of the small kinds (none larger than
// the plan's), and of output cap
// for most buffers, with now and then one of another kind. Outside [from,
// to) the pieces are large.
struct ds_plan {
    unsigned pieces;      // piece kind 0..4: 0 to 2 bytes, 1 to 40, about
                          // DS_GROUP_IN, up to 1 MiB, the rest at once
    size_t from, to;
    unsigned caps;        // cap kind 0..4: DS_OUT_MIN, up to 64 more, up to
                          // 8 KiB more, up to cap_max more, the whole output
    size_t cap_max;
    unsigned reuse;       // percent of new buffers that are the old one again
    unsigned early;       // percent of pieces before which a new buffer comes too
    bool empty_last;      // the end told on an empty piece after the input
};


constexpr int32_t DS_BROKEN = 99;   // ds_in_pieces: the interface broke a promise

struct ds_counts {
    uint64_t pieces = 0;
    uint64_t buffers = 0;
};

// Decodes stream[0 .. srclen) in pieces with the given build's loop, the
// sizes and caps drawn from r as p says. Each piece sits at the end of a
// heap block with DS_IN_HEAD bytes of junk before it (a sanitizer build
// faults on any of them but the rest kept from the piece before); each
// output buffer is a heap block of exactly its cap, or the one before given
// again; a piece or buffer handed back is overwritten and freed at once.
// Returns the result and the bytes handed out in *got, or DS_BROKEN with
// the broken promise in *why.
int32_t ds_in_pieces(int32_t (*part)(dec_stream*), const uint8_t* stream, size_t srclen,
                     uint32_t dstlen, const ds_plan& p, rng r, bytes* got, const char** why,
                     ds_counts* st);

// dec_qvzlz on src[0 .. srclen) (a heap block of exactly that size) into
// dstlen bytes twice, over fills that differ in every byte: *out is the
// output of the commands completed, where the two first differ. Returns the
// result, or DS_BROKEN when the two calls disagree on it.
int32_t dec_whole(const uint8_t* src, size_t srclen, size_t dstlen, rng* r, bytes* out);

#endif
