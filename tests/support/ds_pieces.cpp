#include "ds_pieces.h"

#include <cstring>

#include "codec/dec_qvzlz.h"
#include "codec/dec_variants.h"

// ASan's own poisoning where the build has it (gcc says so with a macro,
// clang with a feature).
#if defined(__SANITIZE_ADDRESS__)
#  define DS_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define DS_ASAN 1
#  endif
#endif
#if defined(DS_ASAN)
#  include <sanitizer/asan_interface.h>
#  define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#  define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#  define POISON(p, n) ((void)(p), (void)(n))
#  define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

size_t log_uniform(rng* r, size_t max)
{
    unsigned bits = 0;
    while ((size_t(1) << bits) < max)
        bits++;
    size_t top = size_t(1) << r->below(bits + 1);
    size_t v = top + r->below(top);
    return v < max ? v : max;
}

size_t piece_size(rng* r, const ds_plan& p, size_t fed, size_t left)
{
    // now and then one of the small kinds, none larger than the plan's
    unsigned kind = r->chance(10) ? unsigned(r->below(p.pieces < 2 ? 2 : 3)) : p.pieces;
    if (fed < p.from || fed >= p.to)
        kind = 3;
    size_t n;
    switch (kind) {
    case 0:   // empty and single bytes
        n = r->below(3);
        break;
    case 1:
        n = 1 + r->below(40);
        break;
    case 2:   // about the most a group reads, so the rest kept varies
        n = DS_GROUP_IN - 8 + r->below(48);
        break;
    case 3:
        n = log_uniform(r, size_t(1) << 20);
        break;
    default:   // the rest at once
        n = left;
        break;
    }
    return n < left ? n : left;
}

size_t out_cap(rng* r, const ds_plan& p, size_t dstlen)
{
    unsigned kind = r->chance(10) ? unsigned(r->below(5)) : p.caps;
    switch (kind) {
    case 0:
        return DS_OUT_MIN;
    case 1:
        return DS_OUT_MIN + r->below(64);
    case 2:
        return DS_OUT_MIN + r->below(8192);
    case 3:
        return DS_OUT_MIN + log_uniform(r, p.cap_max);
    default:   // all of the output in one buffer, with room to spare
        return DS_OUT_MIN + dstlen + r->below(64);
    }
}

void junk(rng* r, uint8_t* p, size_t n)
{
    for (size_t k = 0; k < n; k += 8) {
        uint64_t v = r->next();
        memcpy(p + k, &v, n - k < 8 ? n - k : 8);
    }
}

// A buffer that the decoder has given back: overwritten and freed.
void drop(uint8_t* block, size_t size)
{
    UNPOISON(block, size);
    memset(block, 0xA5, size);
    delete[] block;
}


// Decodes stream[0 .. srclen) in pieces with the given build's loop;
// returns the result and the bytes handed out in *got, or DS_BROKEN after a
// broken promise of the interface (named in *why).
}  // namespace

int32_t ds_in_pieces(int32_t (*part)(dec_stream*), const uint8_t* stream, size_t srclen,
                     uint32_t dstlen, const ds_plan& p, rng r, bytes* got, const char** why,
                     ds_counts* st)
{
    got->clear();
    dec_stream s;
    size_t cap = out_cap(&r, p, dstlen);
    size_t block_cap = cap;
    uint8_t* out = new uint8_t[cap];
    memset(out, int(r.below(256)), cap);
    ds_init(&s, dstlen, out, cap);

    uint8_t* block = nullptr;
    size_t block_size = 0;
    size_t fed = 0;
    bool told_last = false;
    int32_t res;
    // A reused buffer's bytes past its cap hold 0x5A and must stay.
    auto tail_kept = [&] {
        const uint8_t* t = s.out + s.out_cap;
        size_t n = block_cap - s.out_cap;
        return n == 0 || (t[0] == 0x5A && memcmp(t, t + 1, n - 1) == 0);
    };
    for (;;) {
        res = ds_run_with(&s, part);
        // A caller may take the output whenever ds_run returns, not only
        // when the buffer is full: the window then lies anywhere in it.
        bool swap = res == DS_NEED_OUTPUT || (res == DS_NEED_INPUT && r.chance(p.early));
        if (swap) {
            st->buffers++;
            if (!tail_kept()) {
                *why = "writes past the cap of a reused buffer";
                res = DS_BROKEN;
                break;
            }
            got->insert(got->end(), s.out + s.out_start, s.out + s.out_pos);
            size_t window = got->size() < DS_WINDOW ? got->size() : DS_WINDOW;
            uint8_t* old = s.out;
            size_t old_cap = block_cap;
            if (r.chance(p.reuse)) {
                // The same buffer, now and then with a smaller cap; its bytes
                // past the cap must stay.
                cap = DS_OUT_MIN + r.below(block_cap - DS_OUT_MIN + 1);
                ds_output(&s, old, cap);
                memset(old + cap, 0x5A, block_cap - cap);
            } else {
                cap = out_cap(&r, p, dstlen);
                block_cap = cap;
                uint8_t* fresh = new uint8_t[cap];
                memset(fresh, int(r.below(256)), cap);
                ds_output(&s, fresh, cap);
                drop(old, old_cap);
            }
            if (s.out_start != window || s.out_pos != window ||
                (window && memcmp(s.out, got->data() + got->size() - window, window) != 0)) {
                *why = "a new buffer does not start with the window";
                res = DS_BROKEN;
                break;
            }
        }
        if (res == DS_NEED_INPUT) {
            if (told_last) {
                *why = "asks for input after the last piece";
                res = DS_BROKEN;
                break;
            }
            if (s.carry_len >= DS_GROUP_IN) {
                *why = "keeps a whole group's worth of input";
                res = DS_BROKEN;
                break;
            }
            size_t len = piece_size(&r, p, fed, srclen - fed);
            bool last = fed + len == srclen && !(p.empty_last && len > 0);
            if (block)
                drop(block, block_size);
            // Only the kept rest may go into the head: the bytes before it
            // are poisoned, from a block start that puts their end on the
            // sanitizer's 8-byte grain (new[] gives at least 8-aligned blocks).
            size_t head = DS_IN_HEAD + (8 - (DS_IN_HEAD - s.carry_len) % 8) % 8;
            block_size = head + len;
            block = new uint8_t[block_size];
            memset(block, int(r.below(256)), head);
            if (len)
                memcpy(block + head, stream + fed, len);
            POISON(block, head - s.carry_len);
            ds_input(&s, block + head, len, last);
            fed += len;
            told_last = last;
            st->pieces++;
        } else if (res != DS_NEED_OUTPUT) {
            break;
        }
    }
    if (res != DS_BROKEN) {
        got->insert(got->end(), s.out + s.out_start, s.out + s.out_pos);
        if (!tail_kept()) {
            *why = "writes past the cap of a reused buffer";
            res = DS_BROKEN;
        } else if (s.produced != got->size()) {
            *why = "produced is not what was handed out";
            res = DS_BROKEN;
        } else if (ds_run_with(&s, part) != res) {
            *why = "a second call after the end gives another result";
            res = DS_BROKEN;
        }
    }
    if (block)
        drop(block, block_size);
    drop(s.out, block_cap);
    return res;
}


int32_t dec_whole(const uint8_t* src, size_t srclen, size_t dstlen, rng* r, bytes* out)
{
    uint8_t* a = new uint8_t[dstlen ? dstlen : 1];
    uint8_t* b = new uint8_t[dstlen ? dstlen : 1];
    junk(r, a, dstlen);
    for (size_t k = 0; k < dstlen; k++)
        b[k] = uint8_t(~a[k]);
    int32_t ra = dec_qvzlz(src, a, uint32_t(srclen), uint32_t(dstlen));
    int32_t rb = dec_qvzlz(src, b, uint32_t(srclen), uint32_t(dstlen));
    size_t done = 0;
    while (done < dstlen && a[done] == b[done])
        done++;
    out->assign(a, a + done);
    delete[] a;
    delete[] b;
    return ra == rb ? ra : DS_BROKEN;
}
