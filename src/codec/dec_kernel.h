// The stream decoder's loops, shared by its builds for each instruction set.
// Included once per build, each with its own copy kit (dec_qvzlz.cpp,
// dec_qvzlz_avx2.cpp, dec_qvzlz_avx512.cpp); nothing else includes it.
// Everything here has internal linkage, so that code compiled for AVX2 or
// AVX-512 never stands in for the plain build.
//
// The stream is a run of command groups: a flag byte holding four 2-bit
// command codes, low bits first, followed by the operands of its commands.
// A zero flag byte read when the output is full is the end mark.
//
// State: i (ip) is the next unread input byte, o (op) the next output byte;
// both only grow. Two loops share the work:
//   - the careful loop decodes one group at a time with every test of the
//     contract, in its order, before every command, and copies exactly;
//   - the fast loop runs while no command of a whole group can fail:
//       at least GROUP_IN input bytes remain: DS_GROUP_IN, the most a group
//       reads (dec_stream.h), and the OVERREAD bytes a run's last load
//       reads past its end;
//       at least GROUP_OUT output bytes remain: DS_GROUP_OUT, the most a
//       group writes, and the REACH bytes past it that its fixed-size
//       copies may read or write;
//       at least QVZLZ_WINDOW + BEHIND bytes exist already, so that every
//       distance reaches inside dst, and so do the BEHIND bytes before it
//       that a back-reference's load may read.
// A fast group first reads the lengths of its commands and so learns where
// it ends. A kit whose copies may write past a command's end (SPILL > 0)
// has the SPILL bytes after the group's end kept before its copies and put
// back after them; one that writes exactly (SPILL 0) keeps nothing. So
// after every group dst holds the output so far followed by exactly the
// caller's bytes, and either loop can stop or take over at any group.
//
// A copy kit K provides:
//   K::SPILL, K::REACH, K::OVERREAD, K::BEHIND   the bounds above
//                           (REACH >= SPILL)
//   K::keep_t, K::keep_load(p), K::keep_store(p, k)   SPILL bytes at p
//                           (only keep_t, empty, when SPILL is 0)
//   K::run(op, from, n)     n literal bytes from `from` (n 0..QVZLZ_MAX_RUN)
//   K::ref(op, d, len)      len bytes from d back, byte after byte in effect
#ifndef UNQVZ_DEC_KERNEL_H
#define UNQVZ_DEC_KERNEL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qvz/qvz.h"
#include "codec/qvzlz_format.h"
#include "codec/dec_group.h"
#include "codec/dec_stream.h"

namespace {

// The operands of the next command.
DEC_INLINE const uint8_t* next(unsigned code, const uint8_t* p, size_t len)
{
    if (code == 0)
        return p + 1 + p[0];   // skip: count, then that many bytes
    if (code == 1)
        return p + 1;
    if (code == 2)
        return p + 2;
    return p + 1 + len;   // run: count, then the bytes
}

template <class K>
DEC_INLINE void put(unsigned code, uint8_t* op, const uint8_t* p, size_t len)
{
    if (code == 1)
        *op = *p;
    else if (code == 3)
        K::run(op, p + 1, len);
    else if (code == 2)
        K::ref(op, qvzlz_ref_dist(p), len);
}

// Whether a command of this code makes a fixed-size copy with kit K.
template <class K>
constexpr bool spills(unsigned code)
{
    return K::SPILL > 0 && (code == 2 || code == 3);
}

// The fast loop's bounds for kit K, derived above.
template <class K>
struct fast_bounds {
    static_assert(K::REACH >= K::SPILL, "what a copy writes it may also read");
    static constexpr size_t in = DS_GROUP_IN + K::OVERREAD;
    static constexpr size_t out = DS_GROUP_OUT + K::REACH;
    static constexpr size_t done = QVZLZ_WINDOW + K::BEHIND;
};

// A flag byte that the compiler knows, for one copy of group per value.
template <unsigned F>
struct flag_c {
    constexpr operator unsigned() const { return F; }
};

// The commands of flag byte f up to its first skip, with no tests. Given
// a flag_c, every test on the codes folds away and the group is
// straight-line code for its four codes; given the byte as read, it is one
// copy for all of them that branches on each code.
template <class K, class Flag>
DEC_INLINE void group(Flag f, const uint8_t*& ip, uint8_t*& op)
{
    const unsigned c0 = f & 3, c1 = f >> 2 & 3, c2 = f >> 4 & 3, c3 = f >> 6 & 3;
    // a skip ends the group: the codes after it are not commands
    const bool has1 = c0 != 0, has2 = has1 && c1 != 0, has3 = has2 && c2 != 0;
    const bool spill = spills<K>(c0) || (has1 && spills<K>(c1)) || (has2 && spills<K>(c2)) ||
                       (has3 && spills<K>(c3));

    const uint8_t* p0 = ip;
    size_t l0 = out_len(c0, p0), l1 = 0, l2 = 0, l3 = 0;
    const uint8_t* p1 = next(c0, p0, l0);
    const uint8_t* p2 = p1;
    if (has1) {
        l1 = out_len(c1, p1);
        p2 = next(c1, p1, l1);
    }
    const uint8_t* p3 = p2;
    if (has2) {
        l2 = out_len(c2, p2);
        p3 = next(c2, p2, l2);
    }
    const uint8_t* p4 = p3;
    if (has3) {
        l3 = out_len(c3, p3);
        p4 = next(c3, p3, l3);
    }
    uint8_t* end = op + l0 + l1 + l2 + l3;

    // The caller's bytes after the group, which the fixed-size copies pass.
    typename K::keep_t keep{};
    if constexpr (K::SPILL > 0) {
        if (spill)
            keep = K::keep_load(end);
    }
    put<K>(c0, op, p0, l0);
    if (has1)
        put<K>(c1, op + l0, p1, l1);
    if (has2)
        put<K>(c2, op + l0 + l1, p2, l2);
    if (has3)
        put<K>(c3, op + l0 + l1 + l2, p3, l3);
    if constexpr (K::SPILL > 0) {
        if (spill)
            K::keep_store(end, keep);
    }
    ip = p4;
    op = end;
}

// The 256 flag bytes, as hexadecimal literals, each given to X.
#define DEC_FLAGS16(X, h)                                                                \
    X(0x##h##0) X(0x##h##1) X(0x##h##2) X(0x##h##3) X(0x##h##4) X(0x##h##5) X(0x##h##6) \
    X(0x##h##7) X(0x##h##8) X(0x##h##9) X(0x##h##a) X(0x##h##b) X(0x##h##c) X(0x##h##d) \
    X(0x##h##e) X(0x##h##f)
#define DEC_FLAGS(X)                                                                  \
    DEC_FLAGS16(X, 0) DEC_FLAGS16(X, 1) DEC_FLAGS16(X, 2) DEC_FLAGS16(X, 3)           \
    DEC_FLAGS16(X, 4) DEC_FLAGS16(X, 5) DEC_FLAGS16(X, 6) DEC_FLAGS16(X, 7)           \
    DEC_FLAGS16(X, 8) DEC_FLAGS16(X, 9) DEC_FLAGS16(X, a) DEC_FLAGS16(X, b)           \
    DEC_FLAGS16(X, c) DEC_FLAGS16(X, d) DEC_FLAGS16(X, e) DEC_FLAGS16(X, f)

// Fast groups from src + *pi and dst + *po while the bounds hold. Each
// group's flag byte picks straight-line code for its four codes, 256
// copies of group; a build for small code (UNQVZ_DEC_COMPACT, the
// WebAssembly module) has the one copy that reads the flag byte at run
// time: a decoder of 16 KB instead of 180 KB there, and as fast in Node,
// whose engine makes one jump table of any label table anyway. Where the
// compiler takes the addresses of labels, every group ends in a jump of its
// own to the next one: the flag bytes are near random, but which follows
// which is less so, and each jump learns what follows its own group. (One
// jump in a loop, as a switch makes, measured 2 to 6% slower, from the plain
// build to the AVX2 one.)
template <class K>
void fast_loop(const uint8_t* src, uint8_t* dst, size_t srclen, size_t dstlen, size_t* pi,
               size_t* po)
{
    const uint8_t* ip = src + *pi;
    uint8_t* op = dst + *po;
    // last starts of a fast group
    const uint8_t* ip_last = src + (srclen - fast_bounds<K>::in);
    uint8_t* op_last = dst + (dstlen - fast_bounds<K>::out);

#if defined(UNQVZ_DEC_COMPACT)
    while (ip <= ip_last && op <= op_last) {
        unsigned f = *ip++;
        group<K>(f, ip, op);
    }
#elif defined(__GNUC__)
#  define DEC_ADDR(n) &&group_##n,
#  define DEC_GROUP(n)                    \
    group_##n:                            \
        group<K>(flag_c<n>{}, ip, op);    \
        if (ip > ip_last || op > op_last) \
            goto done;                    \
        goto* at[*ip++];
    static void* const at[256] = {DEC_FLAGS(DEC_ADDR)};
    if (ip > ip_last || op > op_last)
        goto done;
    goto* at[*ip++];
    DEC_FLAGS(DEC_GROUP)
done:
#  undef DEC_GROUP
#  undef DEC_ADDR
#else
#  define DEC_CASE(n)                  \
    case n:                            \
        group<K>(flag_c<n>{}, ip, op); \
        break;
    while (ip <= ip_last && op <= op_last) {
        switch (*ip++) {
            DEC_FLAGS(DEC_CASE)
        }
    }
#  undef DEC_CASE
#endif
    *pi = size_t(ip - src);
    *po = size_t(op - dst);
}

#undef DEC_FLAGS
#undef DEC_FLAGS16

template <class K>
int32_t decode(const uint8_t* src, uint8_t* dst, uint32_t srclen, uint32_t dstlen)
{
    constexpr size_t GROUP_IN = fast_bounds<K>::in;
    constexpr size_t GROUP_OUT = fast_bounds<K>::out;
    if (!src || !dst)
        return QVZ_ERR_ARG;

    size_t i = 0;
    size_t o = 0;
    for (;;) {
        // Once a bound fails it fails for good, as i and o only grow.
        if (o >= fast_bounds<K>::done && srclen >= GROUP_IN && i <= srclen - GROUP_IN &&
            dstlen >= GROUP_OUT && o <= dstlen - GROUP_OUT)
            fast_loop<K>(src, dst, srclen, dstlen, &i, &o);
        int32_t r = careful_group<GROUP_WRITE>(src, dst, srclen, dstlen, &i, &o, nullptr);
        if (r != GO_ON)
            return r;
    }
}

// The stream decoder's loop (ds_run): groups as far as the input at hand,
// s->in[s->in_pos .. s->in_len), and the buffer s->out allow. Returns
// DS_NEED_INPUT, DS_NEED_OUTPUT or the stream's result; leaves the rest of
// the input where it is (ds_run keeps it).
//
// out[0] is output byte produced - out_pos, so dstlen in the buffer's terms
// is room. The tests on o give the same answers as on the whole output: a
// new buffer starts with the last min(produced, DS_WINDOW) bytes, so o is
// the total while that is below DS_WINDOW and at least DS_WINDOW after, and
// o < d (the -504 test) holds exactly when it holds for the total; the end
// tests compare o with room. The fast loop's bound on o keeps its loads
// inside the buffer.
template <class K>
int32_t decode_part(dec_stream* s)
{
    constexpr size_t GROUP_IN = fast_bounds<K>::in;
    constexpr size_t GROUP_OUT = fast_bounds<K>::out;
    const uint8_t* src = s->in;
    uint8_t* dst = s->out;
    size_t srclen = s->in_len;
    size_t i = s->in_pos;
    size_t o = s->out_pos;
    size_t cap = s->out_cap;
    size_t room = size_t(s->dstlen - (s->produced - o));
    // The fast loop's copies stay inside the buffer; its tests need none of
    // the stream's bounds.
    size_t lim = room < cap ? room : cap;

    int32_t r;
    for (;;) {
        if (o >= fast_bounds<K>::done && srclen >= GROUP_IN && i <= srclen - GROUP_IN &&
            lim >= GROUP_OUT && o <= lim - GROUP_OUT)
            fast_loop<K>(src, dst, srclen, lim, &i, &o);
        // A careful group is decided by the bytes at hand when it has
        // DS_GROUP_IN of them, or when no more come. (Before the end, i never
        // passes srclen: a group ends within DS_GROUP_IN - 1 bytes.)
        if (!s->in_last && srclen - i < DS_GROUP_IN) {
            r = DS_NEED_INPUT;
            break;
        }
        // It writes at most DS_GROUP_OUT bytes, and none past room.
        if (room > cap && cap - o < DS_GROUP_OUT) {
            r = DS_NEED_OUTPUT;
            break;
        }
        r = careful_group<GROUP_WRITE>(src, dst, srclen, room, &i, &o, nullptr);
        if (r != GO_ON)
            break;
    }
    s->produced += o - s->out_pos;
    s->in_pos = i;
    s->out_pos = o;
    return r;
}

// One chunk of the parallel decoder (dec_par.h): the groups from (*pi, *po)
// up to the one at i_stop, then of that group the commands that end by
// o_end (none, but for the stream's last group). The caller's parse has
// found every command on the way valid and every distance reaching bytes
// of out that are final, from o_known on, and o_end is the end of the
// chunk. Other threads may be writing before o_known and from o_end on: the
// fast loop runs only where its loads, BEHIND bytes before a source too,
// start at o_known or later, stops at i_stop and keeps o_end as its output
// bound, so no fixed-size copy or load reaches the next chunk; the careful
// group reads exactly its sources and, with o_end as its room, writes no
// byte at or past it.
template <class K>
void decode_span(const uint8_t* src, uint8_t* out, size_t srclen, size_t* pi, size_t* po,
                 size_t i_stop, size_t o_end, size_t o_known)
{
    constexpr size_t GROUP_IN = fast_bounds<K>::in;
    constexpr size_t GROUP_OUT = fast_bounds<K>::out;
    size_t i = *pi;
    size_t o = *po;
    // As srclen for the fast loop: its last group starts before i_stop.
    size_t in_lim = i_stop + (GROUP_IN - 1) < srclen ? i_stop + (GROUP_IN - 1) : srclen;
    while (i < i_stop) {
        if (o >= o_known + fast_bounds<K>::done && in_lim >= GROUP_IN && i <= in_lim - GROUP_IN &&
            o_end >= GROUP_OUT && o <= o_end - GROUP_OUT)
            fast_loop<K>(src, out, in_lim, o_end, &i, &o);
        if (i >= i_stop)
            break;
        // Stops only where the output is complete: a zero flag byte at o_end.
        if (careful_group<GROUP_WRITE>(src, out, srclen, o_end, &i, &o, nullptr) != GO_ON) {
            *pi = i;
            *po = o;
            return;
        }
    }
    if (o < o_end)
        careful_group<GROUP_WRITE>(src, out, srclen, o_end, &i, &o, nullptr);
    *pi = i;
    *po = o;
}

}  // namespace

#endif
