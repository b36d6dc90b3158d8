#include "codec/dec_par.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "qvz/qvz.h"
#include "codec/qvzlz_format.h"

#if defined(_MSC_VER)
#  define DP_INLINE __forceinline
#elif defined(__GNUC__)
#  define DP_INLINE inline __attribute__((always_inline))
#else
#  define DP_INLINE inline
#endif

#if defined(__x86_64__) || defined(__i386__)
#  include <immintrin.h>
#  define DP_RELAX() _mm_pause()
#else
#  define DP_RELAX() ((void)0)
#endif

namespace {

constexpr size_t W = QVZLZ_WINDOW;
// A group reads fewer than PG_IN input bytes from its flag byte and writes
// at most PG_OUT output bytes: with that many on both sides, and W output
// bytes before it, none of its tests can fail.
constexpr size_t PG_IN = 1 + 4 * 256 + 1;
constexpr size_t PG_OUT = 4 * 255;
constexpr int32_t GO_ON = 1;
constexpr size_t NONE = ~size_t(0);
constexpr size_t CKPT_CAP = 64;           // checkpoints kept per piece, at most
constexpr uint16_t KNOWN = 0xFFFF;        // a head byte's tag: its value is in the buffer
constexpr size_t RING = 2 * W;            // head bytes whose tags are kept

// ---- The parse: groups walked for their positions alone ----

template <unsigned CODE>
DP_INLINE size_t in_len(const uint8_t* p)
{
    if constexpr (CODE == 1)
        return 1;
    else if constexpr (CODE == 2)
        return 2;
    else
        return 1 + size_t(p[0]);   // skip, run: count, then that many bytes
}

template <unsigned CODE>
DP_INLINE size_t out_len(const uint8_t* p)
{
    if constexpr (CODE == 0)
        return 0;
    else if constexpr (CODE == 1)
        return 1;
    else if constexpr (CODE == 2)
        return qvzlz_ref_len(p);
    else
        return p[0];
}

template <unsigned F>
DP_INLINE void pgroup(const uint8_t*& ip, size_t& o)
{
    constexpr unsigned c0 = F & 3, c1 = F >> 2 & 3, c2 = F >> 4 & 3, c3 = F >> 6 & 3;
    // a skip ends the group
    constexpr bool has1 = c0 != 0, has2 = has1 && c1 != 0, has3 = has2 && c2 != 0;
    const uint8_t* p = ip;
    size_t n = out_len<c0>(p);
    p += in_len<c0>(p);
    if constexpr (has1) {
        n += out_len<c1>(p);
        p += in_len<c1>(p);
    }
    if constexpr (has2) {
        n += out_len<c2>(p);
        p += in_len<c2>(p);
    }
    if constexpr (has3) {
        n += out_len<c3>(p);
        p += in_len<c3>(p);
    }
    ip = p;
    o += n;
}

// Groups from (*pi, *po) with no tests while i <= i_last and o <= o_last:
// the caller has made sure that none could fail (or, for a guess, that
// none reads past the input).
void pfast(const uint8_t* src, size_t* pi, size_t* po, size_t i_last, size_t o_last)
{
    const uint8_t* ip = src + *pi;
    const uint8_t* last = src + i_last;
    size_t o = *po;
    while (ip <= last && o <= o_last) {
        unsigned f = *ip++;
        switch (f) {
#define DP_CASE(n)          \
    case n:                 \
        pgroup<n>(ip, o);   \
        break;
#define DP_CASE4(n) DP_CASE(n) DP_CASE(n + 1) DP_CASE(n + 2) DP_CASE(n + 3)
#define DP_CASE16(n) DP_CASE4(n) DP_CASE4(n + 4) DP_CASE4(n + 8) DP_CASE4(n + 12)
#define DP_CASE64(n) DP_CASE16(n) DP_CASE16(n + 16) DP_CASE16(n + 32) DP_CASE16(n + 48)
            DP_CASE64(0)
            DP_CASE64(64)
            DP_CASE64(128)
            DP_CASE64(192)
#undef DP_CASE64
#undef DP_CASE16
#undef DP_CASE4
#undef DP_CASE
        }
    }
    *pi = size_t(ip - src);
    *po = o;
}

// One group with every test of careful_group (dec_kernel.h), in its order,
// writing nothing. Returns GO_ON with (*pi, *po) past the group, or the
// stream's result with *pi at the group and *po past the commands completed.
// A guess (GUESS) counts o from an unknown start: it makes no test on o, and
// sets *risky when a distance passes o, as it might pass the true one.
template <bool GUESS>
int32_t pcareful(const uint8_t* src, size_t srclen, size_t dstlen, size_t* pi, size_t* po,
                 bool* risky)
{
    size_t i = *pi;
    size_t o = *po;
    int32_t r = GO_ON;
    if (i >= srclen)
        return QVZ_ERR_DATA;
    unsigned f = src[i++];
    if (!GUESS && f == 0 && o == dstlen)
        return QVZ_OK;
    for (int k = 0; k < 4; k++, f >>= 2) {
        if (i + 2 > srclen) {
            r = QVZ_ERR_DATA;
            break;
        }
        unsigned code = f & 3;
        if (code == 0) {
            i += 1 + size_t(src[i]);
            break;
        }
        if (code == 2) {
            size_t d = qvzlz_ref_dist(src + i);
            size_t len = qvzlz_ref_len(src + i);
            if (o < d) {
                if (GUESS) {
                    *risky = true;
                } else {
                    r = QVZ_ERR_REF;
                    break;
                }
            }
            if (!GUESS && o + len > dstlen) {
                r = QVZ_ERR_DATA;
                break;
            }
            i += 2;
            o += len;
            continue;
        }
        size_t n = 1;
        if (code == 3)
            n = src[i++];
        if (i + n >= srclen || (!GUESS && o + n > dstlen)) {
            r = QVZ_ERR_DATA;
            break;
        }
        i += n;
        o += n;
    }
    if (r == GO_ON)
        *pi = i;
    *po = o;
    return r;
}

// One group of a guess.
int32_t gstep(const uint8_t* src, size_t srclen, size_t* pi, size_t* po)
{
    if (srclen >= PG_IN && *pi <= srclen - PG_IN) {
        pfast(src, pi, po, *pi, NONE);
        return GO_ON;
    }
    bool risky;
    return pcareful<true>(src, srclen, 0, pi, po, &risky);
}

struct ckpt {
    size_t i, o;
};

// A piece's guess: its groups from the piece's first byte, o relative.
struct piece {
    size_t exit_i, exit_o;   // the first group at or past the piece's end
    bool ok;                 // reached it (else an input test failed)
    size_t risk_end;         // past the last group with a distance beyond o
    size_t nck;
    ckpt* ck;                // every ckpt bytes of output, in order; ckcap at most
};

// ---- Chunks ----

// Output bytes [at, at + n) of a chunk are window bytes [w, w + n).
struct patch {
    uint32_t at;
    uint16_t w, n;
};

// How a chunk was decoded: with its window final (HEAD_NONE), or behind a
// head that converged (HEAD_MET) or lasted to the chunk's end (HEAD_DONE).
enum head_end { HEAD_NONE, HEAD_MET, HEAD_DONE };

struct chunk {
    std::atomic<int> events;    // decoded, window final: whoever makes it 2 finishes it
    std::atomic<bool> window;   // the W bytes before it are final
    head_end how;
    size_t head;                // output bytes of the head
    size_t nruns, cap;          // patch runs, cap at most
    patch* runs;
    bool redo;                  // past cap: decoded again up to (ri, ro) once the
    size_t ri, ro;              // window is final; HEAD_DONE: bytes from ro on
    uint16_t* tags;             // take their values from RING tags (x's at x % RING)
    size_t redo_next;           // the stack of chunks to decode again
};

}  // namespace

struct dpar {
    const uint8_t* src;
    uint8_t* dst;
    size_t srclen, dstlen;
    size_t chunk_len, piece_len, meet, ckpt_len, patch_cap;
    dec_span_fn span;

    // The pieces: claims, and the events (guessed, predecessor anchored)
    // whose second anchors one.
    size_t npieces, ckcap;
    piece* pieces;
    ckpt* cks;
    std::atomic<int>* pev;
    std::atomic<size_t> next_piece;

    // The anchored parse, touched only by whoever anchors: the true group
    // it stands at, the next cut, the chunks' starts so far.
    size_t ai, ao, next_cut;
    bool done;
    int32_t result;
    size_t ncuts, maxcuts;
    size_t* cut_i;   // cut k: chunk k's start; after the last, the end:
    size_t* cut_o;   // the last group and the output's end
    std::atomic<size_t> known;   // chunks whose range is known
    std::atomic<bool> parsed;    // the end found; nchunks is final
    size_t nchunks;
    size_t pieces_done, pieces_met, pieces_ended;   // for dpar_get_stats

    chunk* chunks;
    patch* pool;
    uint16_t* tags;   // RING for each chunk
    std::atomic<size_t> pool_used;
    std::atomic<size_t> next_chunk;
    std::atomic<size_t> redo_top;   // the chunk on top of the stack, + 1; 0 when empty
    std::atomic<size_t> complete;   // chunks whose bytes are all final
};

namespace {

size_t min_size(size_t a, size_t b)
{
    return a < b ? a : b;
}

// ---- Anchoring ----

void end_parse(dpar* p, int32_t r)
{
    p->done = true;
    p->result = r;
    p->cut_i[p->ncuts] = p->ai;
    p->cut_o[p->ncuts] = p->ao;
    p->nchunks = p->ncuts;
    p->parsed.store(true, std::memory_order_release);
    p->known.store(p->ncuts, std::memory_order_release);
}

// A true group start: a chunk starts here once the last has opts.chunk bytes.
DP_INLINE void cut(dpar* p, size_t i, size_t o)
{
    if (o < p->next_cut)
        return;
    p->cut_i[p->ncuts] = i;
    p->cut_o[p->ncuts] = o;
    p->ncuts++;
    p->next_cut = o + p->chunk_len;
    p->known.store(p->ncuts - 1, std::memory_order_release);
}

// One true group with every test; GO_ON or the stream's result.
int32_t astep(dpar* p)
{
    cut(p, p->ai, p->ao);
    if (p->ao >= W && p->srclen >= PG_IN && p->ai <= p->srclen - PG_IN && p->dstlen >= PG_OUT &&
        p->ao <= p->dstlen - PG_OUT) {
        pfast(p->src, &p->ai, &p->ao, p->ai, NONE);
        return GO_ON;
    }
    int32_t r = pcareful<false>(p->src, p->srclen, p->dstlen, &p->ai, &p->ao, nullptr);
    if (r != GO_ON)
        end_parse(p, r);
    return r;
}

// True groups until the first at or past limit, or the end.
void serial(dpar* p, size_t limit)
{
    while (!p->done && p->ai < limit) {
        cut(p, p->ai, p->ao);
        if (p->ao >= W && p->srclen >= PG_IN && p->ai <= p->srclen - PG_IN &&
            p->dstlen >= PG_OUT && p->ao <= p->dstlen - PG_OUT) {
            size_t i_last = min_size(p->srclen - PG_IN, limit - 1);
            size_t o_last = min_size(p->dstlen - PG_OUT, p->next_cut - 1);
            pfast(p->src, &p->ai, &p->ao, i_last, o_last);
            continue;
        }
        int32_t r = pcareful<false>(p->src, p->srclen, p->dstlen, &p->ai, &p->ao, nullptr);
        if (r != GO_ON)
            end_parse(p, r);
    }
}

// Piece j's guess. Piece 0 has none: its anchor parses it.
void guess(dpar* p, size_t j)
{
    if (j == 0)
        return;
    piece* g = &p->pieces[j];
    const uint8_t* src = p->src;
    size_t srclen = p->srclen;
    size_t end = j * p->piece_len + p->piece_len;
    size_t i = j * p->piece_len;
    size_t o = 0;
    size_t next = p->ckpt_len;
    int32_t r = GO_ON;
    g->risk_end = 0;
    g->nck = 0;
    g->ck = p->cks + j * p->ckcap;
    while (i < end) {
        if (o >= next) {
            if (g->nck < p->ckcap)
                g->ck[g->nck++] = {i, o};
            next = o - o % p->ckpt_len + p->ckpt_len;
        }
        // Past W bytes no distance passes o; near the input's end the
        // input tests decide.
        if (o >= W && srclen >= PG_IN && i <= srclen - PG_IN) {
            pfast(src, &i, &o, min_size(srclen - PG_IN, end - 1), next - 1);
            continue;
        }
        bool risky = false;
        r = pcareful<true>(src, srclen, 0, &i, &o, &risky);
        if (r != GO_ON)
            break;
        if (risky)
            g->risk_end = i;
    }
    g->ok = r == GO_ON;
    g->exit_i = i;
    g->exit_o = o;
}

// The true parse through piece j, from the group where piece j - 1 left it.
void anchor(dpar* p, size_t j)
{
    if (p->done)
        return;
    p->pieces_done++;
    size_t start = j * p->piece_len;
    size_t limit = j + 1 < p->npieces ? start + p->piece_len : NONE;
    if (j == 0 || p->ai >= limit) {
        serial(p, limit);
        return;
    }
    const piece* g = &p->pieces[j];
    // Both walk, the one behind first, until they stand on one group.
    size_t bound = start + p->meet;
    size_t bi = start, bo = 0;
    bool met = false;
    while (!p->done && p->ai < limit) {
        if (p->ai == bi) {
            met = true;
            break;
        }
        if (p->ai > bound || bi > bound)
            break;
        if (p->ai < bi)
            astep(p);
        else if (gstep(p->src, p->srclen, &bi, &bo) != GO_ON)
            break;
    }
    // Unmet, or a guess ahead of the true output (its tests of distances
    // would not hold): the true parse walks the piece itself.
    if (!met || p->ao < bo) {
        serial(p, limit);
        return;
    }
    size_t delta = p->ao - bo;
    p->pieces_met++;
    // Where the guess found distances past its o, the true o decides.
    while (!p->done && p->ai < limit && p->ai < g->risk_end)
        astep(p);
    if (p->done || p->ai >= limit)
        return;
    // From here the guess's groups are the true ones: its checkpoints and
    // exit hold, shifted, unless an end lies before its exit (the output
    // reaching dstlen, an input test failing). Then the true parse goes on
    // from the last checkpoint before the output reaches dstlen.
    size_t k = 0;
    while (k < g->nck && g->ck[k].i <= p->ai)
        k++;
    bool whole = g->ok && g->exit_o + delta < p->dstlen;
    for (; k < g->nck && (whole || g->ck[k].o + delta < p->dstlen); k++) {
        p->ai = g->ck[k].i;
        p->ao = g->ck[k].o + delta;
        cut(p, p->ai, p->ao);
    }
    if (whole) {
        p->ai = g->exit_i;
        p->ao = g->exit_o + delta;
        // The last piece's guess may stop on a group at the input's end.
        if (limit != NONE)
            return;
    } else {
        p->pieces_ended++;
    }
    serial(p, limit);
}

// Piece j guessed: anchored here when its predecessor is, and as many after
// it as are guessed.
void piece_done(dpar* p, size_t j)
{
    while (p->pev[j].fetch_add(1, std::memory_order_acq_rel) == 1) {
        anchor(p, j);
        if (++j >= p->npieces)
            break;
    }
}

// ---- Chunk decoding ----

// The tags of head bytes [from, to) that matter (the last RING) say known.
void fill_known(uint16_t* tag, size_t from, size_t to)
{
    if (to - from > RING)
        from = to - RING;
    for (size_t x = from; x < to; x++)
        tag[x % RING] = KNOWN;
}

DP_INLINE void add_patch(chunk* c, size_t at, unsigned w)
{
    if (c->nruns) {
        patch* r = &c->runs[c->nruns - 1];
        if (r->at + size_t(r->n) == at && size_t(r->w) + r->n == w && r->n < 0xFFFF) {
            r->n++;
            return;
        }
    }
    c->runs[c->nruns++] = {uint32_t(at), uint16_t(w), 1};
}

// The head of a chunk starting at ok (positions in out's terms), from (*pi,
// *po): each byte either known (written to out) or a copy of window byte w,
// the byte at ok - W + w, which a patch run records. u is one past the
// last byte not known, so bytes from u on are known without a tag, and the
// tags of older bytes are filled in when a byte after them is found
// unknown. The head ends at a group when W bytes pass with every byte known
// (HEAD_MET), or at the chunk's end (HEAD_DONE). When the patch runs would
// pass the chunk's cap the chunk will be decoded again instead, up to where
// its head converged, which must then leave the chunk's last W bytes alone
// (chunk k + 1 reads them once this head has ended); or, at the end, up to
// its last group that starts W bytes before the end, the bytes after which
// take their values from the tags kept.
head_end head(const dpar* p, chunk* c, uint8_t* out, size_t ok, size_t* pi, size_t* po,
              size_t i_stop, size_t o_end)
{
    const uint8_t* src = p->src;
    uint16_t tag[RING];
    size_t i = *pi, o = *po, u = ok;
    c->ri = i;
    c->ro = o;
    head_end res;
    for (;;) {
        if (o - u >= W && (!c->redo || o + W <= o_end)) {
            res = HEAD_MET;
            break;
        }
        bool last = i == i_stop;
        if (last && o >= o_end) {
            res = HEAD_DONE;
            break;
        }
        if (!c->redo && c->nruns + min_size(4 * QVZLZ_MAX_MATCH, o_end - o) > c->cap)
            c->redo = true;
        if (o + W <= o_end) {
            c->ri = i;
            c->ro = o;
        }
        unsigned f = src[i++];
        for (int k = 0; k < 4; k++, f >>= 2) {
            if (last && o >= o_end)
                break;
            unsigned code = f & 3;
            if (code == 0) {
                i += 1 + size_t(src[i]);
                break;
            }
            if (code == 2) {
                size_t d = qvzlz_ref_dist(src + i);
                size_t len = qvzlz_ref_len(src + i);
                i += 2;
                if (o - d >= u) {
                    // every source byte known
                    for (size_t t = 0; t < len; t++)
                        out[o + t] = out[o + t - d];
                } else {
                    for (size_t t = 0; t < len; t++) {
                        size_t x = o + t, q = x - d;
                        unsigned w;
                        if (q < ok)
                            w = unsigned(q + W - ok);
                        else if (q >= u)
                            w = KNOWN;
                        else
                            w = tag[q % RING];
                        if (w == KNOWN) {
                            out[x] = out[q];
                        } else {
                            fill_known(tag, u, x);
                            tag[x % RING] = uint16_t(w);
                            u = x + 1;
                            if (!c->redo)
                                add_patch(c, x - ok, w);
                        }
                    }
                }
                o += len;
                continue;
            }
            size_t n = 1;
            if (code == 3)
                n = src[i++];
            memcpy(out + o, src + i, n);
            i += n;
            o += n;
        }
        if (last) {
            res = HEAD_DONE;
            break;
        }
    }
    if (res == HEAD_MET && c->redo) {
        c->ri = i;
        c->ro = o;
    }
    if (res == HEAD_DONE) {
        fill_known(tag, u, o);
        memcpy(c->tags, tag, sizeof tag);
    }
    *pi = i;
    *po = o;
    return res;
}

// Where chunk k's output lives: out[x - base] is output byte x, from the
// chunk's window (the W bytes before it, or from byte 0) to its end, and
// the chunk's positions below are in those terms. Here every chunk lies in
// dst; a driver that holds only the chunks in flight would give each a
// buffer of its own, with base W bytes before the chunk, and copy its
// predecessor's last W bytes in front before the window counts as final.
uint8_t* chunk_out(const dpar* p, size_t k, size_t* base)
{
    (void)k;
    *base = 0;
    return p->dst;
}

// Chunk k's range: from cut k to cut k + 1 (for the last, the end).
void decode_chunk(dpar* p, size_t k)
{
    chunk* c = &p->chunks[k];
    size_t base;
    uint8_t* out = chunk_out(p, k, &base);
    size_t i = p->cut_i[k], o = p->cut_o[k] - base;
    size_t i_stop = p->cut_i[k + 1], o_end = p->cut_o[k + 1] - base;
    c->how = HEAD_NONE;
    c->head = 0;
    c->nruns = 0;
    c->cap = 0;
    c->redo = false;
    // Final from the window on, or once a head converged from its last W
    // bytes on: no load before that, where a patch may be under way.
    if (c->window.load(std::memory_order_acquire)) {
        p->span(p->src, out, p->srclen, &i, &o, i_stop, o_end, o >= W ? o - W : 0);
        return;
    }
    // A chunk has no more patch runs than bytes.
    c->cap = min_size(p->patch_cap, o_end - o);
    c->runs = p->pool + p->pool_used.fetch_add(c->cap, std::memory_order_relaxed);
    c->tags = p->tags + k * RING;
    size_t ok = o;
    c->how = head(p, c, out, ok, &i, &o, i_stop, o_end);
    c->head = o - ok;
    if (c->how == HEAD_MET)
        p->span(p->src, out, p->srclen, &i, &o, i_stop, o_end, o - W);
}

// A chunk whose last W bytes are final once it is decoded: decoded with its
// window final, or its head converged (and so has W bytes of its own).
bool tail_known(const chunk* c)
{
    return c->how != HEAD_DONE;
}

// Chunk k decoded and its window final: the bytes after ro from their tags
// (for HEAD_DONE), then the patches before ro, or the chunk pushed to be
// decoded again. Returns whether it gave chunk k + 1 its window.
bool finish_chunk(dpar* p, size_t k)
{
    chunk* c = &p->chunks[k];
    size_t base;
    uint8_t* out = chunk_out(p, k, &base);
    size_t ok = p->cut_o[k] - base, o_end = p->cut_o[k + 1] - base;
    size_t end = c->how == HEAD_DONE ? c->ro : o_end;
    if (c->how == HEAD_DONE) {
        for (size_t x = c->ro; x < o_end; x++) {
            uint16_t t = c->tags[x % RING];
            if (t != KNOWN)
                out[x] = out[ok + t - W];
        }
    }
    if (c->redo) {
        size_t top = p->redo_top.load(std::memory_order_relaxed);
        do
            c->redo_next = top;
        while (!p->redo_top.compare_exchange_weak(top, k + 1, std::memory_order_release,
                                                  std::memory_order_relaxed));
    } else {
        for (size_t r = 0; r < c->nruns && ok + c->runs[r].at < end; r++) {
            const patch& x = c->runs[r];
            size_t n = min_size(x.n, end - (ok + x.at));
            memcpy(out + ok + x.at, out + (ok + x.w - W), n);
        }
        p->complete.fetch_add(1, std::memory_order_release);
    }
    return !tail_known(c);
}

// One of chunk k's two events, its decoding and its window's being final:
// whoever brings the second finishes it, and then gives chunk k + 1 its
// window unless chunk k gave it when decoded. So the chunks are finished in
// order only through those whose heads did not converge.
void chunk_event(dpar* p, size_t k, bool window)
{
    for (; k < p->maxcuts; k++) {
        chunk* c = &p->chunks[k];
        if (window)
            c->window.store(true, std::memory_order_release);
        if (c->events.fetch_add(1, std::memory_order_acq_rel) != 1)
            return;
        if (!finish_chunk(p, k))
            return;
        window = true;
    }
}

void chunk_decoded(dpar* p, size_t k)
{
    if (tail_known(&p->chunks[k]))
        chunk_event(p, k + 1, true);
    chunk_event(p, k, false);
}

// A chunk pushed by finish_chunk, decoded again with its window final up to
// (ri, ro), where the bytes that its head knew or its tags gave begin.
bool redo_one(dpar* p)
{
    size_t top = p->redo_top.load(std::memory_order_acquire);
    do {
        if (top == 0)
            return false;
    } while (!p->redo_top.compare_exchange_weak(top, p->chunks[top - 1].redo_next,
                                                std::memory_order_acquire,
                                                std::memory_order_acquire));
    // Each chunk is pushed once, so the one popped is ours alone.
    size_t k = top - 1;
    chunk* c = &p->chunks[k];
    size_t base;
    uint8_t* out = chunk_out(p, k, &base);
    size_t i = p->cut_i[k], o = p->cut_o[k] - base;
    p->span(p->src, out, p->srclen, &i, &o, c->ri, c->ro, o >= W ? o - W : 0);
    p->complete.fetch_add(1, std::memory_order_release);
    return true;
}

}  // namespace

int32_t dpar_init(dpar** pp, const uint8_t* src, uint8_t* dst, uint32_t srclen, uint32_t dstlen,
                  const dpar_opts* opts)
{
    *pp = nullptr;
    dpar* p = static_cast<dpar*>(calloc(1, sizeof(dpar)));
    if (!p)
        return QVZ_ERR_MEMORY;
    dpar_opts o{};
    if (opts)
        o = *opts;
    p->src = src;
    p->dst = dst;
    p->srclen = srclen;
    p->dstlen = dstlen;
    p->chunk_len = o.chunk ? o.chunk : DPAR_CHUNK;
    p->piece_len = o.piece ? o.piece : DPAR_PIECE;
    p->meet = o.meet ? o.meet : DPAR_MEET;
    p->ckpt_len = o.ckpt ? o.ckpt : DPAR_CKPT;
    p->patch_cap = o.patch_cap ? o.patch_cap : DPAR_PATCH_CAP;
    p->span = o.span;
    if (!p->span) {
        size_t n;
        p->span = dec_builds(&n)[n - 1].span;
    }
    p->next_piece.store(0, std::memory_order_relaxed);
    p->pool_used.store(0, std::memory_order_relaxed);
    p->next_chunk.store(0, std::memory_order_relaxed);
    p->redo_top.store(0, std::memory_order_relaxed);
    p->complete.store(0, std::memory_order_relaxed);
    p->known.store(0, std::memory_order_relaxed);
    p->parsed.store(false, std::memory_order_relaxed);

    if (!src || !dst) {
        // nothing to do: dec_qvzlz's answer
        p->result = QVZ_ERR_ARG;
        p->parsed.store(true, std::memory_order_relaxed);
        *pp = p;
        return QVZ_OK;
    }

    p->npieces = srclen ? (size_t(srclen) - 1) / p->piece_len + 1 : 1;
    // Each cut after the first is chunk_len bytes past the one before, and
    // none past dstlen; one more entry holds the end.
    p->maxcuts = size_t(dstlen) / p->chunk_len + 1;
    // patch runs of all chunks: none has more than its bytes or patch_cap
    size_t pool = min_size(size_t(dstlen), p->maxcuts * p->patch_cap);
    // A piece's output is at most 16 bytes for each of its input bytes and
    // those of the group that passes its end.
    p->ckcap = min_size(CKPT_CAP, 16 * (p->piece_len + PG_IN) / p->ckpt_len + 2);
    p->pieces = static_cast<piece*>(malloc(p->npieces * sizeof(piece)));
    p->cks = static_cast<ckpt*>(malloc(p->npieces * p->ckcap * sizeof(ckpt)));
    p->pev = static_cast<std::atomic<int>*>(malloc(p->npieces * sizeof(std::atomic<int>)));
    p->cut_i = static_cast<size_t*>(malloc((p->maxcuts + 1) * sizeof(size_t)));
    p->cut_o = static_cast<size_t*>(malloc((p->maxcuts + 1) * sizeof(size_t)));
    p->chunks = static_cast<chunk*>(malloc(p->maxcuts * sizeof(chunk)));
    p->tags = static_cast<uint16_t*>(malloc(p->maxcuts * RING * sizeof(uint16_t)));
    p->pool = static_cast<patch*>(malloc((pool ? pool : 1) * sizeof(patch)));
    if (!p->pieces || !p->cks || !p->pev || !p->cut_i || !p->cut_o || !p->chunks || !p->tags || !p->pool) {
        dpar_free(p);
        return QVZ_ERR_MEMORY;
    }
    for (size_t j = 0; j < p->npieces; j++)
        p->pev[j].store(j == 0, std::memory_order_relaxed);   // piece 0 has no predecessor
    for (size_t k = 0; k < p->maxcuts; k++) {
        p->chunks[k].events.store(k == 0, std::memory_order_relaxed);
        p->chunks[k].window.store(k == 0, std::memory_order_relaxed);
    }
    p->cut_i[0] = 0;
    p->cut_o[0] = 0;
    p->ncuts = 1;
    p->next_cut = p->chunk_len;
    *pp = p;
    return QVZ_OK;
}

int dpar_step(dpar* p)
{
    // A chunk whose range is known comes first: chunks are what the parse
    // is for, and a chunk decoded lets its successors be finished.
    size_t k = p->next_chunk.load(std::memory_order_relaxed);
    if (k < p->known.load(std::memory_order_acquire)) {
        if (p->next_chunk.compare_exchange_weak(k, k + 1, std::memory_order_relaxed)) {
            decode_chunk(p, k);
            chunk_decoded(p, k);
        }
        return 1;
    }
    if (redo_one(p))
        return 1;
    if (p->parsed.load(std::memory_order_acquire))
        return p->complete.load(std::memory_order_acquire) == p->nchunks ? -1 : 0;
    size_t j = p->next_piece.load(std::memory_order_relaxed);
    if (j < p->npieces) {
        if (p->next_piece.compare_exchange_weak(j, j + 1, std::memory_order_relaxed)) {
            guess(p, j);
            piece_done(p, j);
        }
        return 1;
    }
    return 0;
}

void dpar_work(dpar* p)
{
    int r;
    while ((r = dpar_step(p)) >= 0)
        if (r == 0)
            DP_RELAX();
}

int32_t dpar_result(const dpar* p)
{
    return p->result;
}

void dpar_get_stats(const dpar* p, dpar_stats* s)
{
    *s = dpar_stats{};
    s->pieces = p->pieces_done;
    s->pieces_met = p->pieces_met;
    s->pieces_ended = p->pieces_ended;
    s->chunks = p->nchunks;
    for (size_t k = 0; k < p->nchunks; k++) {
        const chunk* c = &p->chunks[k];
        s->chunks_direct += c->how == HEAD_NONE;
        s->heads_met += c->how == HEAD_MET;
        s->heads_ended += c->how == HEAD_DONE;
        s->redos += c->redo;
        s->head_bytes += c->head;
        s->patch_runs += c->nruns;
        for (size_t r = 0; r < c->nruns; r++)
            s->patched += c->runs[r].n;
    }
}

void dpar_free(dpar* p)
{
    if (!p)
        return;
    free(p->pieces);
    free(p->cks);
    free(p->pev);
    free(p->cut_i);
    free(p->cut_o);
    free(p->chunks);
    free(p->pool);
    free(p->tags);
    free(p);
}
