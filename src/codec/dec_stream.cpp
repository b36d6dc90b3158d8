#include "codec/dec_stream.h"

#include <cstring>

#include "codec/dec_variants.h"

// What the loop of each build (decode_part in dec_kernel.h) relies on.
static_assert(DS_GROUP_IN <= DS_IN_HEAD, "the rest of a piece fits before the next one");
static_assert(DS_OUT_MIN - DS_WINDOW >= DS_GROUP_OUT, "a new buffer takes a group");

constexpr int32_t NOT_YET = 1;   // s->end before the stream's result

void ds_init(dec_stream* s, uint32_t dstlen, uint8_t* out, size_t cap)
{
    s->dstlen = dstlen;
    s->produced = 0;
    // No input yet: the (empty) carry stands for it.
    s->in = s->carry;
    s->in_pos = 0;
    s->in_len = 0;
    s->in_last = false;
    s->carry_len = 0;
    s->out = out;
    s->out_start = 0;
    s->out_pos = 0;
    s->out_cap = cap;
    s->end = NOT_YET;
}

void ds_init_at(dec_stream* s, uint32_t dstlen, uint64_t produced, const uint8_t* end,
                uint8_t* out, size_t cap)
{
    ds_init(s, dstlen, out, cap);
    // As after ds_output: the window at the front, positions relative.
    size_t w = produced < DS_WINDOW ? size_t(produced) : DS_WINDOW;
    memcpy(out, end - w, w);
    s->produced = produced;
    s->out_start = w;
    s->out_pos = w;
}

void ds_input(dec_stream* s, uint8_t* piece, size_t len, bool last)
{
    // The kept rest goes just before the piece, so that the two are one run
    // of bytes.
    uint8_t* at = piece - s->carry_len;
    if (s->carry_len)
        memcpy(at, s->carry, s->carry_len);
    s->in = at;
    s->in_pos = 0;
    s->in_len = s->carry_len + len;
    s->in_last = last;
    s->carry_len = 0;
}

void ds_output(dec_stream* s, uint8_t* out, size_t cap)
{
    // out_pos >= min(produced, DS_WINDOW) always, so these are the window.
    size_t w = s->out_pos < DS_WINDOW ? s->out_pos : DS_WINDOW;
    if (w)
        memmove(out, s->out + (s->out_pos - w), w);   // out may be the old buffer
    s->out = out;
    s->out_start = w;
    s->out_pos = w;
    s->out_cap = cap;
}

int32_t ds_run(dec_stream* s)
{
    size_t n;
    return ds_run_with(s, dec_builds(&n)[n - 1]->part);
}

int32_t ds_run_with(dec_stream* s, int32_t (*part)(dec_stream*))
{
    if (s->end != NOT_YET)
        return s->end;
    int32_t r = part(s);
    if (r == DS_NEED_INPUT) {
        // Fewer than DS_GROUP_IN bytes are left; the piece's buffer is the
        // caller's again, so they move to the carry, which stands for the
        // input until the next piece comes (a second call finds them there).
        if (s->in != s->carry) {
            size_t rest = s->in_len - s->in_pos;
            if (rest)
                memcpy(s->carry, s->in + s->in_pos, rest);
            s->in = s->carry;
            s->in_pos = 0;
            s->in_len = rest;
            s->carry_len = rest;
        }
    } else if (r != DS_NEED_OUTPUT) {
        s->end = r;
    }
    return r;
}
