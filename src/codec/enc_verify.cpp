#include "codec/enc_verify.h"

#include <cstdlib>
#include <cstring>

#include "qvz/qvz.h"

int32_t verify_segment(uint8_t* stream, size_t len, const uint8_t* src, size_t n, size_t at,
                       size_t end, uint8_t* work)
{
    if (len >= UINT32_MAX || n > UINT32_MAX || at >= end || end > n)
        return QVZ_ERR_INTERNAL;
    // Compared piece by piece as it decodes, so nothing of the input's size
    // is needed; the window is the input's own, as a decoder that got
    // this far has it.
    const size_t cap = VERIFY_WORK;
    uint8_t* out = work ? work : static_cast<uint8_t*>(malloc(cap));
    if (!out)
        return QVZ_ERR_MEMORY;
    bool last = end == n;
    uint8_t kept = last ? 0 : stream[len];
    if (!last)
        stream[len] = 0;   // the end mark that the next segment's start stands in for
    dec_stream s;
    ds_init_at(&s, uint32_t(end), at, src + at, out, cap);
    ds_input(&s, stream, len + (last ? 0 : 1), true);
    bool same = true;
    int32_t r;
    for (;;) {
        r = ds_run(&s);
        size_t k = s.out_pos - s.out_start;
        size_t from = size_t(s.produced) - k;
        same = same && memcmp(out + s.out_start, src + from, k) == 0;
        if (r != DS_NEED_OUTPUT)
            break;
        ds_output(&s, out, cap);
    }
    if (!last)
        stream[len] = kept;
    if (out != work)
        free(out);
    return r == QVZ_OK && same && s.produced == end ? int32_t(QVZ_OK) : int32_t(QVZ_ERR_INTERNAL);
}

int32_t enc_checked(const uint8_t* src, size_t n, size_t at, bool whole, int level, uint8_t* buf,
                    size_t cap, size_t* len, uint8_t* work, const enc_progress* progress)
{
    size_t end = whole ? n : (n - at < ENC_SEGMENT ? n : at + ENC_SEGMENT);
    int32_t e = whole ? enc_qvzlz(src, n, level, buf, cap, len, progress)
                      : enc_qvzlz_segment(src, n, at, level, buf, cap, len, progress);
    if (e != QVZ_OK)
        return e;
    return verify_segment(buf, *len, src, n, whole ? 0 : at, end, work);
}
