#include "codec/dec_par.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "qvz/qvz.h"
#include "codec/dec_group.h"
#include "codec/qvzlz_format.h"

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

constexpr size_t NONE = ~size_t(0);
constexpr size_t CKPT_CAP = 64;           // checkpoints kept per piece, at most
constexpr uint16_t KNOWN = 0xFFFF;        // a head byte's tag: its value is in the buffer
constexpr size_t RING = 2 * W;            // head bytes whose tags are kept

// ---- The parse: groups walked for their positions alone ----

template <unsigned F>
DEC_INLINE void pgroup(const uint8_t*& ip, size_t& o)
{
    constexpr unsigned c0 = F & 3, c1 = F >> 2 & 3, c2 = F >> 4 & 3, c3 = F >> 6 & 3;
    // a skip ends the group
    constexpr bool has1 = c0 != 0, has2 = has1 && c1 != 0, has3 = has2 && c2 != 0;
    const uint8_t* p = ip;
    size_t n = out_len(c0, p);
    p += in_len(c0, p);
    if constexpr (has1) {
        n += out_len(c1, p);
        p += in_len(c1, p);
    }
    if constexpr (has2) {
        n += out_len(c2, p);
        p += in_len(c2, p);
    }
    if constexpr (has3) {
        n += out_len(c3, p);
        p += in_len(c3, p);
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

// One group with every test (dec_group.h), writing nothing; a guess
// (GUESS) counts o from an unknown start.
template <bool GUESS>
int32_t pcareful(const uint8_t* src, size_t srclen, size_t dstlen, size_t* pi, size_t* po,
                 bool* risky)
{
    return careful_group<GUESS ? GROUP_GUESS : GROUP_COUNT>(src, nullptr, srclen, dstlen, pi, po,
                                                            risky);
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

// A piece: its input as read, and its guess (groups from the piece's first
// byte, o relative); positions are the stream's.
struct piece {
    size_t fill;             // bytes of its buffer: the piece and PG_IN after it, or to the end
    bool last;               // the input ends in it
    size_t exit_i, exit_o;   // the first group at or past the piece's end
    bool ok;                 // reached it (else an input test failed)
    size_t risk_end;         // past the last group with a distance beyond o
    size_t nck;
    ckpt* ck;                // every ckpt bytes of input or output, in order; ckcap at most
    size_t bnd_i, bnd_o;     // once anchored: the true group at or past its end
};

// A piece's bytes: b[x - off] is input byte x, fill of them.
struct view {
    const uint8_t* b;
    size_t off, fill;
    bool last;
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

// A slot: the chunk in flight there, claimed in order.
struct chunk {
    std::atomic<int> events;    // decoded, window final: whoever makes it 2 finishes it
    std::atomic<bool> window;   // the W bytes before it are final
    std::atomic<int> pass;      // its tail final, its successor claimed: whoever makes
                                // it 2 gives the successor its window
    std::atomic<size_t> done;   // k + 1 once chunk k's bytes are all final
    std::atomic<size_t> passed; // k + 1 once chunk k's successor has its window
    head_end how;
    size_t head;                // output bytes of the head
    size_t nruns, cap;          // patch runs, cap at most
    patch* runs;
    bool redo;                  // past cap: decoded again up to (ri, ro) once the
    size_t ri, ro;              // window is final; HEAD_DONE: bytes from ro on
    uint16_t* tags;             // take their values from RING tags (x's at x % RING)
    // The stack of chunks to decode again; atomic, as a popper may read it
    // while the slot, its chunk popped by another, takes the next one there
    // (whose index tells the stacks apart, so the popper's CAS fails).
    std::atomic<size_t> redo_next;
    uint8_t* buf;               // a stream's slot: DPAR_FRONT bytes, then the chunk
};

}  // namespace

struct dpar {
    const uint8_t* src;   // in memory: the whole input
    uint8_t* dst;         // in memory: the whole output
    size_t srclen, dstlen;
    size_t chunk_len, chunk_in, piece_len, meet, ckpt_len, ckpt_in, patch_cap;
    dec_span_fn span;
    bool stream;
    dpar_io io;

    // The pieces, a ring of np (in memory all of them): claims, and the
    // events (guessed, predecessor anchored) whose second anchors one.
    size_t np, ckcap;
    piece* pieces;
    ckpt* cks;
    std::atomic<int>* pev;
    uint8_t* in;                     // a stream's piece buffers, np of piece_len + PG_IN
    std::atomic<size_t> npieces;     // NONE until the input's end is read
    std::atomic<size_t> ready;       // pieces whose bytes are all at hand
    std::atomic<size_t> next_piece;
    std::atomic<size_t> anchored;    // pieces the true parse has passed
    std::atomic<bool> reading;       // a thread reads
    size_t nread;                    // pieces read (the reader's)
    bool in_end;                     // the input's end read (the reader's)

    // The anchored parse, touched only by whoever anchors: the true group
    // it stands at, the next cut, the chunks' starts so far.
    size_t ai, ao, next_cut, next_cut_i;
    bool done;
    int32_t result;
    size_t ncuts, ncr;
    size_t* cut_i;   // cut k (at k % ncr): chunk k's start; after the last, the end:
    size_t* cut_o;   // the last group and the output's end
    std::atomic<size_t> known;   // chunks whose range is known
    std::atomic<bool> parsed;    // the end found; nchunks is final
    size_t nchunks;
    size_t pieces_done, pieces_met, pieces_ended;   // for dpar_get_stats

    size_t nslots, slot_cap;
    chunk* chunks;
    patch* pool;
    uint16_t* tags;   // RING for each slot
    std::atomic<size_t> pool_used;
    std::atomic<size_t> next_chunk;
    std::atomic<size_t> redo_top;   // the chunk on top of the stack, + 1; 0 when empty
    std::atomic<size_t> complete;   // chunks whose bytes are all final
    std::atomic<size_t> written;    // a stream's chunks given to io.write
    std::atomic<bool> writing;      // a thread writes

    std::atomic<size_t> st_direct, st_met, st_ended, st_redos, st_runs, st_full;
    std::atomic<uint64_t> st_head, st_patched;
};

namespace {

size_t min_size(size_t a, size_t b)
{
    return a < b ? a : b;
}

size_t add_sat(size_t a, size_t b)
{
    return b > NONE - a ? NONE : a + b;
}

piece* pslot(const dpar* p, size_t j)
{
    return &p->pieces[j % p->np];
}

// The piece that holds the group at input position i.
size_t pindex(const dpar* p, size_t i)
{
    size_t j = i / p->piece_len;
    size_t n = p->npieces.load(std::memory_order_relaxed);
    return j < n ? j : n - 1;
}

view pview(const dpar* p, size_t j)
{
    view v;
    v.off = j * p->piece_len;
    if (!p->stream) {
        v.b = p->src + v.off;
        v.fill = min_size(p->piece_len + PG_IN, p->srclen - v.off);
        v.last = j + 1 == p->npieces.load(std::memory_order_relaxed);
    } else {
        const piece* g = pslot(p, j);
        v.b = p->in + (j % p->np) * (p->piece_len + PG_IN);
        v.fill = g->fill;
        v.last = g->last;
    }
    return v;
}

chunk* cslot(const dpar* p, size_t k)
{
    return &p->chunks[k % p->nslots];
}

size_t cuti(const dpar* p, size_t k)
{
    return p->cut_i[k % p->ncr];
}

size_t cuto(const dpar* p, size_t k)
{
    return p->cut_o[k % p->ncr];
}

// ---- Anchoring ----

void end_parse(dpar* p, int32_t r)
{
    p->done = true;
    p->result = r;
    p->cut_i[p->ncuts % p->ncr] = p->ai;
    p->cut_o[p->ncuts % p->ncr] = p->ao;
    p->nchunks = p->ncuts;
    p->parsed.store(true, std::memory_order_release);
    p->known.store(p->ncuts, std::memory_order_release);
}

// A true group start: a chunk starts here once the last has opts.chunk
// bytes of output (or, in a stream, of input).
DEC_INLINE void cut(dpar* p, size_t i, size_t o)
{
    if (o < p->next_cut && i < p->next_cut_i)
        return;
    p->cut_i[p->ncuts % p->ncr] = i;
    p->cut_o[p->ncuts % p->ncr] = o;
    p->ncuts++;
    p->next_cut = o + p->chunk_len;
    p->next_cut_i = add_sat(i, p->chunk_in);
    p->known.store(p->ncuts - 1, std::memory_order_release);
}

// Whether the true group at (i in v's terms, o) can fail none of its tests.
DEC_INLINE bool safe(const dpar* p, const view& v, size_t i)
{
    return p->ao >= W && v.fill >= PG_IN && i <= v.fill - PG_IN && p->dstlen >= PG_OUT &&
           p->ao <= p->dstlen - PG_OUT;
}

// One true group with every test, from piece v; GO_ON or the stream's result.
int32_t astep(dpar* p, const view& v)
{
    cut(p, p->ai, p->ao);
    size_t i = p->ai - v.off;
    int32_t r = GO_ON;
    if (safe(p, v, i))
        pfast(v.b, &i, &p->ao, i, NONE);
    else
        r = pcareful<false>(v.b, v.fill, p->dstlen, &i, &p->ao, nullptr);
    p->ai = i + v.off;
    if (r != GO_ON)
        end_parse(p, r);
    return r;
}

// True groups of piece v until the first at or past limit, or the end.
void serial(dpar* p, const view& v, size_t limit)
{
    while (!p->done && p->ai < limit) {
        cut(p, p->ai, p->ao);
        size_t i = p->ai - v.off;
        if (safe(p, v, i)) {
            // both bounds lie past the group at ai: cut made sure of the cut's
            size_t i_last = min_size(v.fill - PG_IN, min_size(limit, p->next_cut_i) - 1 - v.off);
            size_t o_last = min_size(p->dstlen - PG_OUT, p->next_cut - 1);
            pfast(v.b, &i, &p->ao, i_last, o_last);
            p->ai = i + v.off;
            continue;
        }
        int32_t r = pcareful<false>(v.b, v.fill, p->dstlen, &i, &p->ao, nullptr);
        p->ai = i + v.off;
        if (r != GO_ON)
            end_parse(p, r);
    }
}

// Piece j's guess. Piece 0 has none: its anchor parses it.
void guess(dpar* p, size_t j)
{
    if (j == 0)
        return;
    piece* g = pslot(p, j);
    view v = pview(p, j);
    const uint8_t* src = v.b;
    size_t srclen = v.fill;
    size_t end = p->piece_len;
    size_t i = 0;
    size_t o = 0;
    size_t next = p->ckpt_len;
    size_t next_i = p->ckpt_in;
    int32_t r = GO_ON;
    g->risk_end = 0;
    g->nck = 0;
    g->ck = p->cks + (j % p->np) * p->ckcap;
    while (i < end) {
        if (o >= next || i >= next_i) {
            if (g->nck < p->ckcap)
                g->ck[g->nck++] = {i + v.off, o};
            next = o - o % p->ckpt_len + p->ckpt_len;
            next_i = add_sat(i, p->ckpt_in);
        }
        // Past W bytes no distance passes o; near the input's end the
        // input tests decide.
        if (o >= W && srclen >= PG_IN && i <= srclen - PG_IN) {
            pfast(src, &i, &o, min_size(min_size(srclen - PG_IN, end - 1), next_i - 1), next - 1);
            continue;
        }
        bool risky = false;
        r = pcareful<true>(src, srclen, 0, &i, &o, &risky);
        if (r != GO_ON)
            break;
        if (risky)
            g->risk_end = i + v.off;
    }
    g->ok = r == GO_ON;
    g->exit_i = i + v.off;
    g->exit_o = o;
}

// The true parse through piece j, from the group where piece j - 1 left it.
void anchor(dpar* p, size_t j)
{
    if (p->done)
        return;
    p->pieces_done++;
    view v = pview(p, j);
    size_t start = v.off;
    size_t limit = v.last ? NONE : start + p->piece_len;
    if (j == 0 || p->ai >= limit) {
        serial(p, v, limit);
        return;
    }
    const piece* g = pslot(p, j);
    // Both walk, the one behind first, until they stand on one group, each
    // on a group of this piece.
    size_t bound = min_size(start + p->meet, limit - 1);
    size_t bi = 0, bo = 0;
    bool met = false;
    while (!p->done && p->ai < limit) {
        if (p->ai == start + bi) {
            met = true;
            break;
        }
        if (p->ai > bound || start + bi > bound)
            break;
        if (p->ai < start + bi)
            astep(p, v);
        else if (gstep(v.b, v.fill, &bi, &bo) != GO_ON)
            break;
    }
    // Unmet, or a guess ahead of the true output (its tests of distances
    // would not hold): the true parse walks the piece itself.
    if (!met || p->ao < bo) {
        serial(p, v, limit);
        return;
    }
    size_t delta = p->ao - bo;
    p->pieces_met++;
    // A true group: no more than a checkpoint's gap from the last cut's
    // chance, so that no chunk outgrows a slot.
    cut(p, p->ai, p->ao);
    // Where the guess found distances past its o, the true o decides.
    while (!p->done && p->ai < limit && p->ai < g->risk_end)
        astep(p, v);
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
    serial(p, v, limit);
}

// Piece j guessed: anchored here when its predecessor is, and as many after
// it as are guessed. Each leaves where the true parse stands past it, for
// the chunks that run across its end.
void piece_done(dpar* p, size_t j)
{
    while (p->pev[j % p->np].fetch_add(1, std::memory_order_acq_rel) == 1) {
        anchor(p, j);
        piece* g = pslot(p, j);
        g->bnd_i = p->ai;
        g->bnd_o = p->ao;
        bool last = pview(p, j).last;
        p->pev[j % p->np].store(0, std::memory_order_relaxed);
        p->anchored.store(j + 1, std::memory_order_release);
        if (last)
            break;
        j++;
    }
}

// ---- Chunk decoding ----

// The kernel from (*pi, *po) to the group at i_stop and o_end (out's terms),
// piece by piece: each stretch ends where the true parse stood past the
// piece, so that every group is read from the piece it starts in.
void span_pieces(const dpar* p, uint8_t* out, size_t base, size_t* pi, size_t* po,
                 size_t i_stop, size_t o_end, size_t o_known)
{
    size_t i = *pi, o = *po;
    for (;;) {
        view v = pview(p, pindex(p, i));
        bool last = v.last || i_stop < v.off + p->piece_len;
        size_t ti = i_stop, to = o_end;
        if (!last) {
            const piece* g = pslot(p, pindex(p, i));
            ti = g->bnd_i;
            to = g->bnd_o - base;
        }
        size_t r = i - v.off;
        p->span(v.b, out, v.fill, &r, &o, ti - v.off, to, o_known);
        i = r + v.off;
        if (last)
            break;
        // The kernel takes a zero flag byte at o_end for the end mark and
        // stops there; what is left of the stretch is skips, no output.
        i = ti;
        o = to;
    }
    *pi = i;
    *po = o;
}

// The tags of head bytes [from, to) that matter (the last RING) say known.
void fill_known(uint16_t* tag, size_t from, size_t to)
{
    if (to - from > RING)
        from = to - RING;
    for (size_t x = from; x < to; x++)
        tag[x % RING] = KNOWN;
}

DEC_INLINE void add_patch(chunk* c, size_t at, unsigned w)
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
    uint16_t tag[RING];
    size_t i = *pi, o = *po, u = ok;
    c->ri = i;
    c->ro = o;
    head_end res;
    view v = pview(p, pindex(p, i));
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
        if (!v.last && i >= v.off + p->piece_len)
            v = pview(p, pindex(p, i));
        const uint8_t* src = v.b;
        size_t r = i - v.off;
        unsigned f = src[r++];
        for (int k = 0; k < 4; k++, f >>= 2) {
            if (last && o >= o_end)
                break;
            unsigned code = f & 3;
            if (code == 0) {
                r += 1 + size_t(src[r]);
                break;
            }
            if (code == 2) {
                size_t d = qvzlz_ref_dist(src + r);
                size_t len = qvzlz_ref_len(src + r);
                r += 2;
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
                n = src[r++];
            memcpy(out + o, src + r, n);
            r += n;
            o += n;
        }
        i = r + v.off;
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
// the chunk's positions below are in those terms. In memory every chunk
// lies in dst; a stream's has its slot's buffer, the window just before
// the chunk's bytes at DPAR_FRONT.
uint8_t* chunk_out(const dpar* p, size_t k, size_t* base)
{
    if (!p->stream) {
        *base = 0;
        return p->dst;
    }
    size_t wlen = min_size(cuto(p, k), W);
    *base = cuto(p, k) - wlen;
    return cslot(p, k)->buf + DPAR_FRONT - wlen;
}

// Chunk k's range: from cut k to cut k + 1 (for the last, the end).
void decode_chunk(dpar* p, size_t k)
{
    chunk* c = cslot(p, k);
    size_t base;
    uint8_t* out = chunk_out(p, k, &base);
    size_t i = cuti(p, k), o = cuto(p, k) - base;
    size_t i_stop = cuti(p, k + 1), o_end = cuto(p, k + 1) - base;
    c->how = HEAD_NONE;
    c->head = 0;
    c->nruns = 0;
    c->cap = 0;
    c->redo = false;
    // Final from the window on, or once a head converged from its last W
    // bytes on: no load before that, where a patch may be under way.
    if (c->window.load(std::memory_order_acquire)) {
        span_pieces(p, out, base, &i, &o, i_stop, o_end, o >= W ? o - W : 0);
        p->st_direct.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A chunk has no more patch runs than bytes.
    c->cap = min_size(p->patch_cap, o_end - o);
    if (!p->stream)
        c->runs = p->pool + p->pool_used.fetch_add(c->cap, std::memory_order_relaxed);
    size_t ok = o;
    c->how = head(p, c, out, ok, &i, &o, i_stop, o_end);
    c->head = o - ok;
    if (c->how == HEAD_MET)
        span_pieces(p, out, base, &i, &o, i_stop, o_end, o - W);
    uint64_t patched = 0;
    for (size_t r = 0; r < c->nruns; r++)
        patched += c->runs[r].n;
    (c->how == HEAD_MET ? p->st_met : p->st_ended).fetch_add(1, std::memory_order_relaxed);
    p->st_redos.fetch_add(c->redo, std::memory_order_relaxed);
    p->st_runs.fetch_add(c->nruns, std::memory_order_relaxed);
    p->st_head.fetch_add(c->head, std::memory_order_relaxed);
    p->st_patched.fetch_add(patched, std::memory_order_relaxed);
}

// A chunk whose last W bytes are final once it is decoded: decoded with its
// window final, or its head converged (and so has W bytes of its own).
bool tail_known(const chunk* c)
{
    return c->how != HEAD_DONE;
}

bool is_last(const dpar* p, size_t k)
{
    return p->parsed.load(std::memory_order_acquire) && k + 1 == p->nchunks;
}

// Chunk k's last W bytes into the front of chunk k + 1's buffer, where they
// are its window.
void copy_window(const dpar* p, size_t k)
{
    if (!p->stream)
        return;
    size_t b0, b1;
    uint8_t* o0 = chunk_out(p, k, &b0);
    uint8_t* o1 = chunk_out(p, k + 1, &b1);
    size_t wlen = cuto(p, k + 1) - b1;
    memcpy(o1, o0 + (b1 - b0), wlen);
}

// One of the two events (chunk k's tail final, chunk k + 1 claimed) after
// which chunk k + 1's window is final: whoever brings the second copies it
// in. Returns whether that was now, so that chunk k + 1 has the event.
bool pass_window(dpar* p, size_t k)
{
    chunk* c = cslot(p, k);
    if (is_last(p, k)) {
        c->passed.store(k + 1, std::memory_order_release);
        return false;
    }
    if (c->pass.fetch_add(1, std::memory_order_acq_rel) != 1)
        return false;
    copy_window(p, k);
    c->passed.store(k + 1, std::memory_order_release);
    return true;
}

void mark_done(dpar* p, size_t k)
{
    cslot(p, k)->done.store(k + 1, std::memory_order_release);
    p->complete.fetch_add(1, std::memory_order_release);
}

// Chunk k decoded and its window final: the bytes after ro from their tags
// (for HEAD_DONE), then the patches before ro, or the chunk pushed to be
// decoded again. Returns whether its tail became final here.
bool finish_chunk(dpar* p, size_t k)
{
    chunk* c = cslot(p, k);
    size_t base;
    uint8_t* out = chunk_out(p, k, &base);
    size_t ok = cuto(p, k) - base, o_end = cuto(p, k + 1) - base;
    size_t end = c->how == HEAD_DONE ? c->ro : o_end;
    // Read now: once marked done the chunk may be written and its slot
    // given to another.
    bool tail_now = !tail_known(c);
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
            c->redo_next.store(top, std::memory_order_relaxed);
        while (!p->redo_top.compare_exchange_weak(top, k + 1, std::memory_order_release,
                                                  std::memory_order_relaxed));
    } else {
        for (size_t r = 0; r < c->nruns && ok + c->runs[r].at < end; r++) {
            const patch& x = c->runs[r];
            size_t n = min_size(x.n, end - (ok + x.at));
            memcpy(out + ok + x.at, out + (ok + x.w - W), n);
        }
        mark_done(p, k);
    }
    return tail_now;
}

// One of chunk k's two events, its decoding and its window's being final:
// whoever brings the second finishes it, and then gives chunk k + 1 its
// window unless chunk k gave it when decoded. So the chunks are finished in
// order only through those whose heads did not converge.
void chunk_event(dpar* p, size_t k, bool window)
{
    for (;;) {
        chunk* c = cslot(p, k);
        if (window)
            c->window.store(true, std::memory_order_release);
        if (c->events.fetch_add(1, std::memory_order_acq_rel) != 1)
            return;
        if (!finish_chunk(p, k) || !pass_window(p, k))
            return;
        k++;
        window = true;
    }
}

void chunk_decoded(dpar* p, size_t k)
{
    if (tail_known(cslot(p, k)) && pass_window(p, k))
        chunk_event(p, k + 1, true);
    chunk_event(p, k, false);
}

// Chunk k's slot made its own; its window is final at once when chunk
// k - 1's tail is.
void claim_chunk(dpar* p, size_t k)
{
    // The slot's events were cleared when it was freed: chunk k + 1 may be
    // claimed, and count on chunk k's, before this runs.
    chunk* c = cslot(p, k);
    if (p->stream)
        c->runs = p->pool + (k % p->nslots) * p->patch_cap;
    c->tags = p->tags + (k % p->nslots) * RING;
    if (k == 0 || cslot(p, k - 1)->pass.fetch_add(1, std::memory_order_acq_rel) == 1) {
        if (k > 0) {
            copy_window(p, k - 1);
            cslot(p, k - 1)->passed.store(k, std::memory_order_release);
        }
        chunk_event(p, k, true);
    }
}

// A chunk pushed by finish_chunk, decoded again with its window final up to
// (ri, ro), where the bytes that its head knew or its tags gave begin.
bool redo_one(dpar* p)
{
    size_t top = p->redo_top.load(std::memory_order_acquire);
    do {
        if (top == 0)
            return false;
    } while (!p->redo_top.compare_exchange_weak(top,
                                                cslot(p, top - 1)->redo_next.load(
                                                    std::memory_order_relaxed),
                                                std::memory_order_acquire,
                                                std::memory_order_acquire));
    // Each chunk is pushed once, so the one popped is ours alone.
    size_t k = top - 1;
    chunk* c = cslot(p, k);
    size_t base;
    uint8_t* out = chunk_out(p, k, &base);
    size_t i = cuti(p, k), o = cuto(p, k) - base;
    span_pieces(p, out, base, &i, &o, c->ri, c->ro, o >= W ? o - W : 0);
    mark_done(p, k);
    return true;
}

// ---- A stream's input and output ----

// The next piece read into its slot, once no chunk and no parse needs the
// piece that was there; the piece before it then has its PG_IN bytes past
// its end. One thread at a time.
bool read_piece(dpar* p)
{
    if (p->reading.load(std::memory_order_relaxed))
        return false;
    bool was = false;
    if (!p->reading.compare_exchange_strong(was, true, std::memory_order_acquire))
        return false;
    bool did = false;
    size_t j = p->nread;
    bool room = true;
    if (j >= p->np) {
        size_t q = j - p->np;
        size_t w = p->written.load(std::memory_order_acquire);
        room = p->anchored.load(std::memory_order_acquire) > q &&
               cuti(p, w) >= (q + 1) * p->piece_len;
    }
    if (!room && !p->in_end)
        p->st_full.fetch_add(1, std::memory_order_relaxed);
    if (!p->in_end && room && !p->parsed.load(std::memory_order_acquire)) {
        size_t P = p->piece_len;
        uint8_t* b = p->in + (j % p->np) * (P + PG_IN);
        size_t got = p->io.read(p->io.ctx, b, P);
        piece* g = pslot(p, j);
        g->fill = got;
        g->last = false;
        // The pieces before whose PG_IN bytes past the end reach into this one.
        size_t at = j * P;
        for (size_t q = j; q-- > 0 && (q + 1) * P + PG_IN > at;) {
            size_t n = min_size(at + got, (q + 1) * P + PG_IN) - at;
            memcpy(p->in + (q % p->np) * (P + PG_IN) + (at - q * P), b, n);
            pslot(p, q)->fill = at - q * P + n;
        }
        // ready: those whose PG_IN bytes are all here
        size_t whole = (PG_IN + P - 1) / P;
        size_t ready = j + 1 > whole ? j + 1 - whole : 0;
        if (got < P) {
            p->in_end = true;
            if (got == 0 && j > 0) {
                pslot(p, j - 1)->last = true;
                ready = j;
            } else {
                g->last = true;
                ready = j + 1;
            }
            p->npieces.store(ready, std::memory_order_relaxed);
        }
        p->nread = j + 1;
        p->ready.store(ready, std::memory_order_release);
        did = true;
    }
    p->reading.store(false, std::memory_order_release);
    return did;
}

// The chunks complete and passed on, in order, to io.write; the last one
// not when the stream fails. One thread at a time.
bool write_chunks(dpar* p)
{
    bool was = false;
    if (!p->writing.compare_exchange_strong(was, true, std::memory_order_acquire))
        return false;
    bool did = false;
    for (;;) {
        size_t k = p->written.load(std::memory_order_relaxed);
        chunk* c = cslot(p, k);
        if (c->done.load(std::memory_order_acquire) != k + 1 ||
            c->passed.load(std::memory_order_acquire) != k + 1)
            break;
        if (!is_last(p, k) || p->result == QVZ_OK) {
            size_t base;
            uint8_t* out = chunk_out(p, k, &base);
            p->io.write(p->io.ctx, out + (cuto(p, k) - base), cuto(p, k + 1) - cuto(p, k));
        }
        c->events.store(0, std::memory_order_relaxed);
        c->window.store(false, std::memory_order_relaxed);
        c->pass.store(0, std::memory_order_relaxed);
        p->written.store(k + 1, std::memory_order_release);
        did = true;
    }
    p->writing.store(false, std::memory_order_release);
    return did;
}

bool can_write(const dpar* p)
{
    size_t k = p->written.load(std::memory_order_relaxed);
    const chunk* c = cslot(p, k);
    return !p->writing.load(std::memory_order_relaxed) &&
           c->passed.load(std::memory_order_acquire) == k + 1 &&
           c->done.load(std::memory_order_acquire) == k + 1;
}

// What both set-ups share once the sizes are known.
void set_opts(dpar* p, const dpar_opts* opts, bool stream)
{
    dpar_opts o{};
    if (opts)
        o = *opts;
    p->stream = stream;
    p->chunk_len = o.chunk ? o.chunk : stream ? DPAR_STREAM_CHUNK : DPAR_CHUNK;
    p->piece_len = o.piece ? o.piece : stream ? DPAR_STREAM_PIECE : DPAR_PIECE;
    p->meet = o.meet ? o.meet : DPAR_MEET;
    p->ckpt_len = o.ckpt ? o.ckpt : stream ? DPAR_STREAM_CKPT : DPAR_CKPT;
    p->patch_cap = o.patch_cap ? o.patch_cap : DPAR_PATCH_CAP;
    p->chunk_in = NONE;
    p->ckpt_in = NONE;
    if (stream) {
        // Checkpoints never run out, so that a chunk's bytes stay within its
        // slot; at 64 bytes apart at least, so that they stay few.
        p->ckpt_len = p->ckpt_len < 64 ? 64 : p->ckpt_len;
        p->chunk_in = p->chunk_len;
        p->ckpt_in = p->ckpt_len;
        p->nslots = o.slots < 3 ? (o.slots ? 3 : 16) : o.slots;
    }
    p->span = o.span;
    if (!p->span) {
        size_t n;
        p->span = dec_builds(&n)[n - 1]->span;
    }
}

// A stream's ring sizes, from the options: every slot's chunk and the
// chunk the parse is in must fit in the pieces, each chunk's input being
// at most chunk_in, a checkpoint's gap and a group.
struct ring_sizes {
    size_t np, ncr, ckcap, slot_cap;
};

ring_sizes rings(const dpar* p)
{
    ring_sizes r;
    size_t P = p->piece_len;
    size_t span = p->chunk_in + p->ckpt_in + 2 * PG_IN;
    r.np = ((p->nslots + 1) * span + P - 1) / P + 2 + 4;
    // Each chunk has chunk_in input bytes or chunk_len output bytes, which
    // take more than chunk_len / 16 input bytes.
    size_t least = min_size(p->chunk_in, p->chunk_len / 16);
    r.ncr = (r.np * P + PG_IN) / (least ? least : 1) + p->nslots + 8;
    r.ckcap = 16 * (P + PG_IN) / p->ckpt_len + (P + PG_IN) / p->ckpt_in + 4;
    r.slot_cap = DPAR_FRONT + p->chunk_len + p->ckpt_len + 2 * PG_OUT;
    return r;
}

size_t stream_bytes(const dpar* p, const ring_sizes& r)
{
    return sizeof(dpar) + r.np * (sizeof(piece) + sizeof(std::atomic<int>) +
                                  r.ckcap * sizeof(ckpt) + p->piece_len + PG_IN) +
           2 * r.ncr * sizeof(size_t) +
           p->nslots * (sizeof(chunk) + p->patch_cap * sizeof(patch) +
                        RING * sizeof(uint16_t) + r.slot_cap);
}

void init_counters(dpar* p)
{
    p->next_piece.store(0, std::memory_order_relaxed);
    p->pool_used.store(0, std::memory_order_relaxed);
    p->next_chunk.store(0, std::memory_order_relaxed);
    p->redo_top.store(0, std::memory_order_relaxed);
    p->complete.store(0, std::memory_order_relaxed);
    p->written.store(0, std::memory_order_relaxed);
    p->known.store(0, std::memory_order_relaxed);
    p->anchored.store(0, std::memory_order_relaxed);
    p->parsed.store(false, std::memory_order_relaxed);
    p->reading.store(false, std::memory_order_relaxed);
    p->writing.store(false, std::memory_order_relaxed);
    p->st_direct.store(0, std::memory_order_relaxed);
    p->st_met.store(0, std::memory_order_relaxed);
    p->st_ended.store(0, std::memory_order_relaxed);
    p->st_redos.store(0, std::memory_order_relaxed);
    p->st_runs.store(0, std::memory_order_relaxed);
    p->st_full.store(0, std::memory_order_relaxed);
    p->st_head.store(0, std::memory_order_relaxed);
    p->st_patched.store(0, std::memory_order_relaxed);
}

// The arrays both set-ups have, once np, ckcap, ncr and nslots are set.
bool alloc_common(dpar* p)
{
    p->pieces = static_cast<piece*>(calloc(p->np, sizeof(piece)));
    p->cks = static_cast<ckpt*>(malloc(p->np * p->ckcap * sizeof(ckpt)));
    p->pev = static_cast<std::atomic<int>*>(malloc(p->np * sizeof(std::atomic<int>)));
    p->cut_i = static_cast<size_t*>(malloc(p->ncr * sizeof(size_t)));
    p->cut_o = static_cast<size_t*>(malloc(p->ncr * sizeof(size_t)));
    p->chunks = static_cast<chunk*>(calloc(p->nslots, sizeof(chunk)));
    p->tags = static_cast<uint16_t*>(malloc(p->nslots * RING * sizeof(uint16_t)));
    if (!p->pieces || !p->cks || !p->pev || !p->cut_i || !p->cut_o || !p->chunks || !p->tags)
        return false;
    for (size_t j = 0; j < p->np; j++)
        p->pev[j].store(j == 0, std::memory_order_relaxed);   // piece 0 has no predecessor
    for (size_t k = 0; k < p->nslots; k++) {
        chunk* c = &p->chunks[k];
        c->events.store(0, std::memory_order_relaxed);
        c->window.store(false, std::memory_order_relaxed);
        c->pass.store(0, std::memory_order_relaxed);
        c->done.store(0, std::memory_order_relaxed);
        c->passed.store(0, std::memory_order_relaxed);
        c->buf = nullptr;
    }
    p->cut_i[0] = 0;
    p->cut_o[0] = 0;
    p->ncuts = 1;
    p->next_cut = p->chunk_len;
    p->next_cut_i = p->chunk_in;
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
    init_counters(p);
    set_opts(p, opts, false);
    p->src = src;
    p->dst = dst;
    p->srclen = srclen;
    p->dstlen = dstlen;

    if (!src || !dst) {
        // nothing to do: dec_qvzlz's answer
        p->result = QVZ_ERR_ARG;
        p->parsed.store(true, std::memory_order_relaxed);
        *pp = p;
        return QVZ_OK;
    }

    size_t npieces = srclen ? (size_t(srclen) - 1) / p->piece_len + 1 : 1;
    p->np = npieces;
    p->npieces.store(npieces, std::memory_order_relaxed);
    p->ready.store(npieces, std::memory_order_relaxed);
    // Each cut after the first is chunk_len bytes past the one before, and
    // none past dstlen; one more entry holds the end.
    size_t maxcuts = size_t(dstlen) / p->chunk_len + 1;
    p->nslots = maxcuts;
    p->ncr = maxcuts + 1;
    // patch runs of all chunks: none has more than its bytes or patch_cap
    size_t pool = min_size(size_t(dstlen), maxcuts * p->patch_cap);
    // A piece's output is at most 16 bytes for each of its input bytes and
    // those of the group that passes its end.
    p->ckcap = min_size(CKPT_CAP, 16 * (p->piece_len + PG_IN) / p->ckpt_len + 2);
    p->pool = static_cast<patch*>(malloc((pool ? pool : 1) * sizeof(patch)));
    if (!p->pool || !alloc_common(p)) {
        dpar_free(p);
        return QVZ_ERR_MEMORY;
    }
    *pp = p;
    return QVZ_OK;
}

size_t dpar_stream_bytes(const dpar_opts* opts)
{
    dpar d;
    set_opts(&d, opts, true);
    return stream_bytes(&d, rings(&d));
}

int32_t dpar_init_stream(dpar** pp, uint32_t dstlen, const dpar_opts* opts, const dpar_io* io)
{
    *pp = nullptr;
    dpar* p = static_cast<dpar*>(calloc(1, sizeof(dpar)));
    if (!p)
        return QVZ_ERR_MEMORY;
    init_counters(p);
    set_opts(p, opts, true);
    p->io = *io;
    p->dstlen = dstlen;
    ring_sizes r = rings(p);
    p->np = r.np;
    p->ncr = r.ncr;
    p->ckcap = r.ckcap;
    p->slot_cap = r.slot_cap;
    p->npieces.store(NONE, std::memory_order_relaxed);
    p->ready.store(0, std::memory_order_relaxed);
    p->in = static_cast<uint8_t*>(malloc(p->np * (p->piece_len + PG_IN)));
    p->pool = static_cast<patch*>(malloc(p->nslots * p->patch_cap * sizeof(patch)));
    bool ok = p->in && p->pool && alloc_common(p);
    // A block each, so that a chunk past its slot would show under a sanitizer.
    for (size_t k = 0; ok && k < p->nslots; k++)
        ok = (p->chunks[k].buf = static_cast<uint8_t*>(malloc(p->slot_cap))) != nullptr;
    if (!ok) {
        dpar_free(p);
        return QVZ_ERR_MEMORY;
    }
    *pp = p;
    return QVZ_OK;
}

int dpar_step(dpar* p)
{
    // Written chunks free their slots; a chunk whose range is known comes
    // next: chunks are what the parse is for, and a chunk decoded lets its
    // successors be finished.
    if (p->stream && can_write(p) && write_chunks(p))
        return 1;
    size_t k = p->next_chunk.load(std::memory_order_relaxed);
    if (k < p->known.load(std::memory_order_acquire) &&
        (!p->stream || k < p->written.load(std::memory_order_acquire) + p->nslots)) {
        if (p->next_chunk.compare_exchange_weak(k, k + 1, std::memory_order_relaxed)) {
            claim_chunk(p, k);
            decode_chunk(p, k);
            chunk_decoded(p, k);
        }
        return 1;
    }
    if (redo_one(p))
        return 1;
    if (p->parsed.load(std::memory_order_acquire)) {
        size_t n = p->stream ? p->written.load(std::memory_order_acquire)
                             : p->complete.load(std::memory_order_acquire);
        return n == p->nchunks ? -1 : 0;
    }
    if (p->stream && read_piece(p))
        return 1;
    size_t j = p->next_piece.load(std::memory_order_relaxed);
    if (j < p->ready.load(std::memory_order_acquire)) {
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
    s->chunks_direct = p->st_direct.load(std::memory_order_relaxed);
    s->heads_met = p->st_met.load(std::memory_order_relaxed);
    s->heads_ended = p->st_ended.load(std::memory_order_relaxed);
    s->redos = p->st_redos.load(std::memory_order_relaxed);
    s->head_bytes = p->st_head.load(std::memory_order_relaxed);
    s->patched = p->st_patched.load(std::memory_order_relaxed);
    s->patch_runs = p->st_runs.load(std::memory_order_relaxed);
    s->reads = p->nread;
    s->ring_full = p->st_full.load(std::memory_order_relaxed);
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
    free(p->pool);
    free(p->tags);
    for (size_t k = 0; p->stream && p->chunks && k < p->nslots; k++)
        free(p->chunks[k].buf);
    free(p->chunks);
    free(p->in);
    free(p);
}
