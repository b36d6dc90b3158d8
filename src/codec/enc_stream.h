// The encoder's side of the stream format (codec/qvzlz_format.h): commands
// packed four to a flag byte, low bits first; a skip only closes the last
// group.
//
// The writer never writes past end: a command that does not fit sets end to
// the write position, so every later command fails too and the caller sees
// full.
#ifndef UNQVZ_ENC_STREAM_H
#define UNQVZ_ENC_STREAM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/qvzlz_format.h"

struct stream_writer {
    uint8_t* p;      // next byte to write
    uint8_t* end;    // one past the last byte that may be written
    uint8_t* flag;   // flag byte of the open group
    unsigned m;      // commands already in that group, 0..3
    bool full;
};

inline void w_init(stream_writer* w, uint8_t* dst, size_t cap)
{
    w->p = dst;
    w->end = dst + cap;
    w->flag = nullptr;
    w->m = 0;
    w->full = false;
}

// Room for one command with len operand bytes; null once the output is full.
inline uint8_t* w_command(stream_writer* w, unsigned code, size_t len)
{
    size_t need = len + (w->m == 0);
    if (size_t(w->end - w->p) < need) {
        w->full = true;
        w->end = w->p;
        return nullptr;
    }
    if (w->m == 0) {
        w->flag = w->p++;
        *w->flag = 0;
    }
    *w->flag = uint8_t(*w->flag | code << (2 * w->m));
    w->m = (w->m + 1) & 3;
    uint8_t* op = w->p;
    w->p += len;
    return op;
}

inline void w_literal(stream_writer* w, uint8_t c)
{
    if (uint8_t* op = w_command(w, QVZLZ_LITERAL, 1))
        op[0] = c;
}

inline void w_run(stream_writer* w, const uint8_t* src, size_t n)
{
    if (uint8_t* op = w_command(w, QVZLZ_RUN, 1 + n)) {
        op[0] = uint8_t(n);
        memcpy(op + 1, src, n);
    }
}

inline void w_match(stream_writer* w, size_t dist, size_t len)
{
    if (uint8_t* op = w_command(w, QVZLZ_REF, 2))
        qvzlz_ref_put(op, dist, len);
}

// k literals: up to four are cheaper as single literals (1 byte and a code
// each) than as a run (a count byte more, one code).
inline void w_literals(stream_writer* w, const uint8_t* src, size_t k)
{
    while (k > 4) {
        size_t n = k < QVZLZ_MAX_RUN ? k : QVZLZ_MAX_RUN;
        w_run(w, src, n);
        src += n;
        k -= n;
    }
    for (; k > 0; k--)
        w_literal(w, *src++);
}

// Closes the stream: codes left in the open group are 0, a skip over no
// bytes (its count byte must be followed by one more byte), then the end
// mark. Returns the stream size, or 0 when it did not fit.
inline size_t w_finish(stream_writer* w, uint8_t* dst)
{
    size_t need = w->m ? 2 : 1;
    if (w->full || size_t(w->end - w->p) < need)
        return 0;
    if (w->m)
        *w->p++ = 0;
    *w->p++ = 0;
    return size_t(w->p - dst);
}

// Closes a piece of stream that another piece follows: an open group ends
// with a skip over nothing, whose count byte has the next piece's flag byte
// after it. Returns false when the output is full.
inline bool w_close_group(stream_writer* w)
{
    if (w->full)
        return false;
    if (w->m) {
        if (w->end == w->p) {
            w->full = true;
            return false;
        }
        *w->p++ = 0;
        w->m = 0;
    }
    return true;
}

#endif
