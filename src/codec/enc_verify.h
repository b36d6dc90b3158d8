// Every stream the packer writes is decoded again and compared with its
// input first: a fault in the encoder must never reach a container.
#ifndef UNQVZ_ENC_VERIFY_H
#define UNQVZ_ENC_VERIFY_H

#include <cstddef>
#include <cstdint>

#include "codec/dec_stream.h"
#include "codec/enc_qvzlz.h"

// 0 when stream[0 .. len), a piece of a stream for src[0 .. n-1] that
// starts at a group, decodes on its own to exactly src[at .. end), with
// the window the input gives it before at: ending with the end mark when
// end is n, else with its last group closed, ready for the next piece.
// stream[len] must be writable (it stands in for the next piece's first
// byte for a moment). work, VERIFY_WORK bytes, or null for its own. Else
// QVZ_ERR_INTERNAL (or QVZ_ERR_MEMORY).
constexpr size_t VERIFY_WORK = DS_WINDOW + (size_t(256) << 10);
int32_t verify_segment(uint8_t* stream, size_t len, const uint8_t* src, size_t n, size_t at,
                       size_t end, uint8_t* work);

// The one way a stream is made for a container, by the packer and by the
// library alike: the segment at at of src[0 .. n) (or with whole, all of
// it in one parse) at level, into buf (cap bytes, and one more that
// verify_segment borrows), then decoded again and compared with its input.
// 0 with *len; QVZ_ERR_MEMORY; QVZ_ERR_DATA when cap is too small; QVZ_ERR_INTERNAL
// for a stream that does not decode to its input. progress may be null.
int32_t enc_checked(const uint8_t* src, size_t n, size_t at, bool whole, int level, uint8_t* buf,
                    size_t cap, size_t* len, uint8_t* work, const enc_progress* progress);

#endif
