// The public interface (include/qvz/qvz.h) over the codec and the
// container: argument checks, result codes mapped, and buffers for the
// stream decoder in pieces. Nothing here decodes or encodes by itself; the
// tools run the same functions.
#include "qvz/qvz.h"

#include <cstdlib>
#include <cstring>

#include "codec/dec_par.h"
#include "codec/dec_qvzlz.h"
#include "codec/dec_stream.h"
#include "codec/enc_qvzlz.h"
#include "codec/enc_verify.h"
#include "container/container.h"
#include "lib/par_run.h"
#include "lib/thread.h"

static_assert(QVZ_SEGMENT == ENC_SEGMENT, "one segment size");
static_assert(QVZ_LEVEL_MIN == ENC_LEVEL_MIN && QVZ_LEVEL_DEFAULT == ENC_LEVEL_DEFAULT &&
                  QVZ_LEVEL_MAX == ENC_LEVEL_MAX,
              "the encoder's levels");

extern "C" {

unsigned qvz_version_number(void)
{
    return QVZ_VERSION_NUMBER;
}

const char* qvz_strerror(int code)
{
    switch (code) {
    case QVZ_OK: return "success";
    case QVZ_NEED_INPUT: return "the stream decoder needs more input";
    case QVZ_NEED_OUTPUT: return "the stream decoder needs more room for its output";
    case QVZ_ERR_SHORT: return "shorter than a container header (16 bytes)";
    case QVZ_ERR_MAGIC: return "not a container: the magic bytes are wrong";
    case QVZ_ERR_SIZE: return "a size is over the container limit of 1 GiB";
    case QVZ_ERR_EMPTY: return "a size of 0, which a container cannot have";
    case QVZ_ERR_ROOM: return "the destination buffer is too small";
    case QVZ_ERR_EXT:
        return "the extension is not 1 to 3 printable ASCII bytes without \" \\ ? * < > | : /";
    case QVZ_ERR_INTERNAL: return "internal error: the stream made does not decode to its input";
    case QVZ_ERR_ARG: return "invalid argument";
    case QVZ_ERR_MEMORY: return "out of memory";
    case QVZ_ERR_REF: return "the stream refers before the start of the output";
    case QVZ_ERR_DATA: return "the stream is cut short, corrupt, or does not match the size";
    default: return "unknown result code";
    }
}

int qvz_parse_header(const unsigned char* raw, size_t len, qvz_header* h)
{
    if (!raw || !h)
        return QVZ_ERR_ARG;
    if (len < QVZ_HEADER_SIZE)
        return QVZ_ERR_SHORT;
    return parse_header(raw, h);
}

// The header's four bytes for a string: its bytes up to the NUL, at most
// three, never read past that NUL.
static void ext_field(const char* ext, char field[4])
{
    memset(field, 0, 4);
    for (int k = 0; ext && k < 3 && ext[k] != '\0'; k++)
        field[k] = ext[k];
}

void qvz_write_header(unsigned char raw[16], const char* ext, uint32_t packed_size,
                      uint32_t unpacked_size)
{
    if (!raw)
        return;
    char field[4];
    ext_field(ext, field);
    write_header(raw, field, packed_size, unpacked_size);
}

int qvz_check_ext(const char* ext)
{
    if (!ext)
        return QVZ_ERR_ARG;
    // Within 4 bytes: a NUL by the fourth, so 1 to 3 bytes before it.
    return check_ext(ext, 4) == QVZ_OK ? QVZ_OK : QVZ_ERR_EXT;
}

int qvz_output_name(const char* base, const char* ext, char* out, size_t cap)
{
    if (!base || !out)
        return QVZ_ERR_ARG;
    char field[4];
    ext_field(ext, field);
    size_t used = check_ext(field, 4) == QVZ_OK ? strlen(field) : 3;   // else "dec"
    size_t need = strlen(base) + 1 + used + 1;
    if (cap < need) {
        if (cap > 0)
            out[0] = '\0';
        return QVZ_ERR_ROOM;
    }
    output_name(base, field, out);   // writes need bytes
    return QVZ_OK;
}

int qvz_decode(const unsigned char* src, size_t srclen, unsigned char* dst, size_t dstlen)
{
    // Refused rather than cut to 32 bits, which would decode another size.
    if (uint64_t(srclen) > UINT32_MAX || uint64_t(dstlen) > UINT32_MAX)
        return QVZ_ERR_ARG;
    return dec_qvzlz(src, dst, uint32_t(srclen), uint32_t(dstlen));
}

}  // extern "C"

extern "C" int qvz_decode_threads(const unsigned char* src, size_t srclen, unsigned char* dst,
                                  size_t dstlen, unsigned threads)
{
    if (uint64_t(srclen) > UINT32_MAX || uint64_t(dstlen) > UINT32_MAX)
        return QVZ_ERR_ARG;
    if (threads == 0)
        threads = qthread_cpus();
    dpar* p = nullptr;
    if (threads < 2 || !qthread_any() || !src || !dst || dstlen < PAR_MIN ||
        dpar_init(&p, src, dst, uint32_t(srclen), uint32_t(dstlen), nullptr) != QVZ_OK)
        return dec_qvzlz(src, dst, uint32_t(srclen), uint32_t(dstlen));
    int r = par_run(p, threads);
    dpar_free(p);
    return r;
}

// The decoder in pieces needs writable room before each input piece and
// the window before each output buffer; the caller's buffers have neither,
// so both go through buffers of its own. 64 KiB each: a piece is 60 times
// the rest that moves in front of the next one, and the 2 KiB window that
// moves with each output buffer is 3% of it.
namespace {
constexpr size_t IN_PIECE = size_t(64) << 10;
constexpr size_t OUT_PIECE = size_t(64) << 10;
constexpr size_t OUT_CAP = DS_WINDOW + OUT_PIECE;
}  // namespace

struct qvz_dstream {
    dec_stream s;
    uint8_t* in;       // DS_IN_HEAD bytes, then IN_PIECE
    size_t staged;     // in[DS_IN_HEAD ..][0 .. staged) taken, not yet given to ds_input
    uint8_t* out;      // OUT_CAP
    size_t given;      // out[given .. s.out_pos) is not yet handed out
    int32_t state;     // the last ds_run result; DS_NEED_INPUT at the start
};

static void dstream_start(qvz_dstream* d, uint32_t n)
{
    ds_init(&d->s, n, d->out, OUT_CAP);
    d->staged = 0;
    d->given = 0;
    d->state = DS_NEED_INPUT;
}

extern "C" {

int qvz_dstream_create(qvz_dstream** s, size_t unpacked_size)
{
    if (!s)
        return QVZ_ERR_ARG;
    *s = nullptr;
    if (uint64_t(unpacked_size) > UINT32_MAX)
        return QVZ_ERR_ARG;
    qvz_dstream* d = static_cast<qvz_dstream*>(malloc(sizeof(qvz_dstream)));
    if (!d)
        return QVZ_ERR_MEMORY;
    d->in = static_cast<uint8_t*>(malloc(DS_IN_HEAD + IN_PIECE));
    d->out = static_cast<uint8_t*>(malloc(OUT_CAP));
    if (!d->in || !d->out) {
        qvz_dstream_free(d);
        return QVZ_ERR_MEMORY;
    }
    dstream_start(d, uint32_t(unpacked_size));
    *s = d;
    return QVZ_OK;
}

int qvz_dstream_reset(qvz_dstream* s, size_t unpacked_size)
{
    if (!s || uint64_t(unpacked_size) > UINT32_MAX)
        return QVZ_ERR_ARG;
    dstream_start(s, uint32_t(unpacked_size));
    return QVZ_OK;
}

void qvz_dstream_free(qvz_dstream* s)
{
    if (!s)
        return;
    free(s->in);
    free(s->out);
    free(s);
}

int qvz_dstream_decode(qvz_dstream* s, const unsigned char* in, size_t in_len, size_t* in_used,
                       int in_last, unsigned char* out, size_t out_cap, size_t* out_len)
{
    if (in_used)
        *in_used = 0;
    if (out_len)
        *out_len = 0;
    if (!s || !in_used || !out_len || (!in && in_len) || (!out && out_cap))
        return QVZ_ERR_ARG;
    for (;;) {
        // What ds_run has decoded goes out first, so that after a failure
        // the caller holds the output of every completed command.
        size_t k = s->s.out_pos - s->given;
        if (k > out_cap - *out_len)
            k = out_cap - *out_len;
        if (k) {
            memcpy(out + *out_len, s->out + s->given, k);
            s->given += k;
            *out_len += k;
        }
        if (s->given < s->s.out_pos)
            return QVZ_NEED_OUTPUT;
        if (s->state == DS_NEED_OUTPUT) {
            ds_output(&s->s, s->out, OUT_CAP);   // the window moves to the front
            s->given = s->s.out_start;
        } else if (s->state == DS_NEED_INPUT) {
            // ds_run has moved the unread rest of the last piece aside, so
            // the buffer is free.
            size_t room = IN_PIECE - s->staged;
            size_t take = in_len - *in_used < room ? in_len - *in_used : room;
            if (take)
                memcpy(s->in + DS_IN_HEAD + s->staged, in + *in_used, take);
            s->staged += take;
            *in_used += take;
            bool last = in_last && *in_used == in_len;
            // With less than a group at hand ds_run would only wait: small
            // pieces gather here instead of moving the rest each time.
            if (!last && s->staged + s->s.carry_len < DS_GROUP_IN)
                return QVZ_NEED_INPUT;   // all of in is taken: room was left
            ds_input(&s->s, s->in + DS_IN_HEAD, s->staged, last);
            s->staged = 0;
        } else {
            return s->state;   // 0, -504 or -505, and again on every later call
        }
        s->state = ds_run(&s->s);
    }
}

size_t qvz_encode_bound(size_t n)
{
    return enc_qvzlz_bound(n);
}

size_t qvz_encode_segment_bound(size_t n, size_t at)
{
    return enc_qvzlz_segment_bound(n, at);
}

// The encoder clamps a level; a program that asks for level 0 or 12 has
// a mistake to hear about.
static int enc_result(int32_t r)
{
    return r == QVZ_ERR_DATA ? QVZ_ERR_ROOM : r;   // else 0, -501, -503 or -216
}

int qvz_encode(const unsigned char* src, size_t n, int level, unsigned char* dst, size_t cap,
               size_t* len)
{
    if (level < QVZ_LEVEL_MIN || level > QVZ_LEVEL_MAX)
        return QVZ_ERR_ARG;
    return enc_result(enc_qvzlz(src, n, level, dst, cap, len, nullptr));
}

int qvz_encode_segment(const unsigned char* src, size_t n, size_t at, int level,
                       unsigned char* dst, size_t cap, size_t* len)
{
    if (level < QVZ_LEVEL_MIN || level > QVZ_LEVEL_MAX)
        return QVZ_ERR_ARG;
    return enc_result(enc_qvzlz_segment(src, n, at, level, dst, cap, len, nullptr));
}

// A container's stream is made segment by segment, as the packer makes it,
// so that the library's containers are the tool's, byte for byte.
size_t qvz_pack_bound(size_t n)
{
    size_t bound = QVZ_HEADER_SIZE;
    for (size_t at = 0; at < n || at == 0; at += ENC_SEGMENT)
        bound += enc_qvzlz_segment_bound(n, at);
    return bound;
}

int qvz_pack(const unsigned char* src, size_t n, const char* ext, int level, unsigned char* dst,
             size_t cap, size_t* len)
{
    if ((!src && n) || !dst || !len || level < QVZ_LEVEL_MIN || level > QVZ_LEVEL_MAX)
        return QVZ_ERR_ARG;
    *len = 0;
    char field[4] = {0, 0, 0, 0};
    if (ext && ext[0] != '\0') {
        if (qvz_check_ext(ext) != QVZ_OK)
            return QVZ_ERR_EXT;
        ext_field(ext, field);
    }
    if (n == 0)
        return QVZ_ERR_EMPTY;
    if (n > QVZ_MAX_SIZE)
        return QVZ_ERR_SIZE;
    if (cap <= QVZ_HEADER_SIZE)
        return QVZ_ERR_ROOM;
    // Each segment is checked where it lands; one that is not the last
    // borrows the byte after it for a moment, which the next one takes.
    size_t slen = 0;
    for (size_t at = 0; at < n; at += ENC_SEGMENT) {
        size_t room = cap - QVZ_HEADER_SIZE - slen - (n - at > ENC_SEGMENT ? 1 : 0);
        size_t got = 0;
        int32_t st = cap - QVZ_HEADER_SIZE - slen > 1
                         ? enc_checked(src, n, at, false, level, dst + QVZ_HEADER_SIZE + slen,
                                       room, &got, nullptr, nullptr)
                         : int32_t(QVZ_ERR_DATA);
        if (st != QVZ_OK)
            return enc_result(st);
        slen += got;
        if (slen > QVZ_MAX_SIZE)
            return QVZ_ERR_SIZE;
    }
    write_header(dst, field, uint32_t(slen), uint32_t(n));
    *len = QVZ_HEADER_SIZE + slen;
    return QVZ_OK;
}

int qvz_unpack(const unsigned char* c, size_t len, unsigned char* dst, size_t cap,
               size_t* out_len)
{
    if (!out_len)
        return QVZ_ERR_ARG;
    *out_len = 0;
    if (!dst)
        return QVZ_ERR_ARG;
    qvz_header h;
    int r = qvz_parse_header(c, len, &h);
    if (r != QVZ_OK)
        return r;
    // The tool fails to allocate 0 bytes for either.
    if (h.packed_size == 0 || h.unpacked_size == 0)
        return QVZ_ERR_EMPTY;
    if (cap < h.unpacked_size)
        return QVZ_ERR_ROOM;
    size_t have = len - QVZ_HEADER_SIZE;
    r = dec_qvzlz(c + QVZ_HEADER_SIZE, dst, uint32_t(have < h.packed_size ? have : h.packed_size),
                  h.unpacked_size);
    if (r == QVZ_OK)
        *out_len = h.unpacked_size;
    return r;
}

}  // extern "C"
