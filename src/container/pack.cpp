#include "container/pack.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/status.h"
#include "codec/dec_qvzlz.h"
#include "codec/enc_qvzlz.h"

int32_t pack_out_name(const char* file, const path_rules* rules, char* out, size_t cap)
{
    size_t name_at, dot;
    split_last(file, rules, &name_at, &dot);
    if (dot + 5 > cap)   // ".qvz" and the NUL
        return PK_PATH_LONG;
    memcpy(out, file, dot);
    memcpy(out + dot, ".qvz", 5);
    return ST_OK;
}

int32_t pack_ext(const char* file, const char* ext_opt, const path_rules* rules, char ext[4])
{
    memset(ext, 0, 4);
    const char* e = ext_opt;
    if (!e) {
        size_t name_at, dot;
        split_last(file, rules, &name_at, &dot);
        e = file + dot + (file[dot] ? 1 : 0);
        if (*e == '\0')
            return 1;
        if (strlen(e) > 3)
            return PK_EXT_LONG;
    }
    // The unpacker's own test, on the bytes it will read.
    if (check_ext(e, 4) != ST_OK)
        return PK_EXT_BAD;
    memcpy(ext, e, strlen(e));
    return ST_OK;
}

int32_t pack_check_name(const char* container, const path_rules* rules)
{
    // The unpacker gets the bare entry name from its directory search and
    // splits it with these rules; a base name it cannot hold ends there with
    // -102. This is stricter than the file system, on purpose.
    size_t name_at, dot;
    split_last(container, rules, &name_at, &dot);
    char base[NAME_BUF];
    if (split_path(container + name_at, nullptr, base, nullptr, rules) != ST_OK)
        return PK_NAME_LONG;
    return ST_OK;
}

int32_t pack_check_size(uint64_t size)
{
    if (size == 0)
        return PK_EMPTY;
    if (size > QVZ_MAX_SIZE)
        return PK_TOO_LARGE;
    return ST_OK;
}

// Reads exactly size bytes, then looks for one more: a file that grew,
// shrank or was replaced while open shows here or in its size afterwards.
static int32_t read_open(FILE* f, uint64_t size, uint8_t** buf, size_t* n, int* err)
{
    if (size > QVZ_MAX_SIZE)
        return PK_TOO_LARGE;
    // One byte more than needed, so that an empty file needs no special case.
    uint8_t* b = static_cast<uint8_t*>(malloc(size_t(size) + 1));
    if (!b)
        return PK_NO_MEM;
    size_t got = fread(b, 1, size_t(size), f);
    bool more = got == size && fread(b + got, 1, 1, f) == 1;
    if (ferror(f)) {
        *err = errno;
        free(b);
        return PK_READ;
    }
    uint64_t now;
    if (got != size || more || plat_file_size(f, &now) != 0 || now != size) {
        free(b);
        return PK_CHANGED;
    }
    if (size == 0) {
        free(b);
        return PK_EMPTY;
    }
    *buf = b;
    *n = size_t(size);
    return ST_OK;
}

// Opens path for reading if it is a regular file: 0, PK_OPEN (errno in
// *err) or PK_NOT_REGULAR.
static int32_t open_regular(const char* path, FILE** f, uint64_t* size, int* err)
{
    int r = plat_open_input(path, f, size);
    if (r < 0) {
        *err = errno;
        return PK_OPEN;
    }
    return r > 0 ? int32_t(PK_NOT_REGULAR) : int32_t(ST_OK);
}

int32_t pack_read(const char* path, uint8_t** buf, size_t* n, int* err)
{
    FILE* f;
    uint64_t size;
    int32_t st = open_regular(path, &f, &size, err);
    if (st != ST_OK)
        return st;
    st = read_open(f, size, buf, n, err);
    fclose(f);
    return st;
}

int32_t verify_stream(const uint8_t* stream, size_t len, const uint8_t* src, size_t n)
{
    if (len > UINT32_MAX || n > UINT32_MAX || n == 0)
        return PK_VERIFY;
    uint8_t* back = static_cast<uint8_t*>(malloc(n));
    if (!back)
        return PK_NO_MEM;
    bool same = dec_qvzlz(stream, back, uint32_t(len), uint32_t(n)) == ST_OK &&
                memcmp(back, src, n) == 0;
    free(back);
    return same ? int32_t(ST_OK) : int32_t(PK_VERIFY);
}

static void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void write_header(uint8_t raw[QVZ_HEADER_SIZE], const char ext[4], uint32_t packed,
                  uint32_t unpacked)
{
    raw[0] = 'Q';
    raw[1] = 'V';
    raw[2] = 'Z';
    raw[3] = 0x02;
    memcpy(raw + 4, ext, 4);
    put_be32(raw + 8, packed);
    put_be32(raw + 12, unpacked);
}

struct progress_relay {
    const pack_progress* to;
    uint64_t total;
};

static void relay(void* ctx, size_t done)
{
    const progress_relay* r = static_cast<const progress_relay*>(ctx);
    if (done < r->total)   // the end is reported once, by make_qvz
        r->to->report(r->to->ctx, done, r->total);
}

int32_t make_qvz(const uint8_t* src, size_t n, const char ext[4], int level, uint32_t max_stream,
                 const pack_progress* progress, uint8_t** out, size_t* len)
{
    int32_t st = pack_check_size(n);
    if (st != ST_OK)
        return st;
    size_t cap = enc_qvzlz_bound(n);
    uint8_t* c = static_cast<uint8_t*>(malloc(QVZ_HEADER_SIZE + cap));
    if (!c)
        return PK_NO_MEM;

    progress_relay r = {progress, n};
    enc_progress ep = {relay, &r};
    size_t slen = 0;
    int32_t e = enc_qvzlz(src, n, level, c + QVZ_HEADER_SIZE, cap, &slen, progress ? &ep : nullptr);
    if (progress)
        progress->report(progress->ctx, n, n);

    if (e == ERR_NO_MEM)
        st = PK_NO_MEM;
    else if (e != ST_OK)
        st = PK_ENCODE;
    else if (slen > max_stream)
        st = PK_STREAM_LARGE;
    else
        st = verify_stream(c + QVZ_HEADER_SIZE, slen, src, n);
    if (st != ST_OK) {
        free(c);
        return st;
    }
    write_header(c, ext, uint32_t(slen), uint32_t(n));
    *out = c;
    *len = QVZ_HEADER_SIZE + slen;
    return ST_OK;
}

int32_t out_begin(pack_out* o, const char* path, const path_rules* rules, int* err)
{
    size_t name_at, dot;
    split_last(path, rules, &name_at, &dot);
    char dir[PACK_PATH_BUF];
    if (name_at >= sizeof dir)
        return PK_PATH_LONG;
    memcpy(dir, path, name_at);
    dir[name_at] = '\0';
    o->f = plat_open_temp(dir, o->tmp, sizeof o->tmp);
    if (!o->f) {
        *err = errno;
        return PK_TEMP;
    }
    return ST_OK;
}

// Under wine fclose reports success after a failed flush of a small tail,
// so the flush and the error flag are checked on their own.
static bool finish_write(FILE* f, const uint8_t* data, size_t len, int* err)
{
    bool ok = fwrite(data, 1, len, f) == len;
    ok = ok && fflush(f) == 0;
    ok = ok && !ferror(f);
    if (!ok)
        *err = errno;
    return ok;
}

int32_t out_commit(pack_out* o, const char* path, const uint8_t* data, size_t len, int* err)
{
    bool ok = finish_write(o->f, data, len, err);
    if (fclose(o->f) != 0 && ok) {
        *err = errno;
        ok = false;
    }
    o->f = nullptr;
    if (!ok) {
        plat_drop_temp(o->tmp);
        return PK_WRITE;
    }
    if (plat_replace(o->tmp, path) != 0) {
        *err = errno;
        plat_drop_temp(o->tmp);
        return PK_RENAME;
    }
    return ST_OK;
}

void out_abort(pack_out* o)
{
    fclose(o->f);
    o->f = nullptr;
    plat_drop_temp(o->tmp);
}

int32_t write_stream(FILE* f, const uint8_t* data, size_t len, int* err)
{
    return finish_write(f, data, len, err) ? int32_t(ST_OK) : int32_t(PK_WRITE);
}

// The unpacker's output name for a container named container: its base
// name, '.', the extension or "dec". Left "" for a base name it refuses.
static void restored_name(const char* container, const char ext[4], const path_rules* rules,
                          char* out)
{
    size_t name_at, dot;
    split_last(container, rules, &name_at, &dot);
    char base[NAME_BUF];
    out[0] = '\0';
    if (split_path(container + name_at, nullptr, base, nullptr, rules) != ST_OK)
        return;
    size_t blen = strlen(base);
    memcpy(out, base, blen);
    out[blen] = '.';
    const char* e = ext[0] ? ext : "dec";   // ext[3] is NUL, from pack_ext
    memcpy(out + blen + 1, e, strlen(e) + 1);
}

// Everything about the names, before anything is written: 0 or an error.
static int32_t plan(const char* file, const pack_job* job, const path_rules* rules,
                    pack_info* info)
{
    int32_t ext_st = pack_ext(file, job->ext, rules, info->ext);
    if (ext_st < 0)
        return ext_st;
    info->no_ext = ext_st == 1;
    if (job->to) {
        restored_name(file, info->ext, rules, info->restored);
        return ST_OK;
    }

    if (job->out) {
        if (strlen(job->out) >= sizeof info->out)
            return PK_PATH_LONG;
        memcpy(info->out, job->out, strlen(job->out) + 1);
    } else if (pack_out_name(file, rules, info->out, sizeof info->out) != ST_OK) {
        return PK_PATH_LONG;
    }
    if (pack_check_name(info->out, rules) != ST_OK)
        return PK_NAME_LONG;
    restored_name(info->out, info->ext, rules, info->restored);
    // a.qvz would become a.qvz: refused even with force, as the input is
    // never removed. By name, and by identity for another spelling.
    if (strcmp(info->out, file) == 0 || plat_same_file(info->out, file))
        return PK_SAME_FILE;
    if (!job->force && plat_exists(info->out))
        return PK_EXISTS;
    return ST_OK;
}

// Encodes src and writes the container, to the temporary file opened
// before the (long) encoding, or to job->to.
static int32_t pack_data(const uint8_t* src, size_t n, const pack_job* job,
                         const path_rules* rules, pack_info* info)
{
    pack_out o;
    int32_t st;
    if (!job->to) {
        st = out_begin(&o, info->out, rules, &info->err);
        if (st != ST_OK)
            return st;
    }
    uint8_t* c;
    size_t clen;
    st = make_qvz(src, n, info->ext, job->level, QVZ_MAX_SIZE, job->progress, &c, &clen);
    if (st != ST_OK) {
        if (!job->to)
            out_abort(&o);
        return st;
    }
    info->out_size = clen;
    if (job->to)
        st = write_stream(job->to, c, clen, &info->err);
    else
        st = out_commit(&o, info->out, c, clen, &info->err);
    free(c);
    return st;
}

int32_t pack_file(const char* file, const pack_job* job, pack_info* info)
{
    memset(info, 0, sizeof *info);
    const path_rules* rules = plat_path_rules();

    uint8_t* src;
    size_t n;
    int32_t st = pack_read(file, &src, &n, &info->err);
    if (st != ST_OK)
        return st;
    info->in_size = n;
    st = plan(file, job, rules, info);
    if (st >= ST_OK)
        st = pack_data(src, n, job, rules, info);
    free(src);
    return st;
}

// The unpacker's view of a header that arrived: the same -202 for all
// three reasons; told apart here.
static int32_t check_header(const uint8_t* raw, size_t got, qvz_header* h)
{
    if (got < QVZ_HEADER_SIZE)
        return PK_SHORT;
    if (parse_header(raw, h) == ST_OK)
        return ST_OK;
    if (memcmp(raw, "QVZ\x02", 4) != 0)
        return PK_MAGIC;
    return PK_SIZE;
}

static int32_t decode_open(FILE* f, const qvz_header* h, int* err)
{
    if (h->packed_size == 0 || h->unpacked_size == 0)
        return PK_ZERO;
    uint8_t* packed = static_cast<uint8_t*>(malloc(h->packed_size));
    if (!packed)
        return PK_NO_MEM;
    // A short file is not rejected: the decoder gets what arrived.
    size_t got = fread(packed, 1, h->packed_size, f);
    if (ferror(f)) {
        *err = errno;
        free(packed);
        return PK_READ;
    }
    uint8_t* out = static_cast<uint8_t*>(malloc(h->unpacked_size));
    if (!out) {
        free(packed);
        return PK_NO_MEM;
    }
    int32_t r = dec_qvzlz(packed, out, uint32_t(got), h->unpacked_size);
    free(out);
    free(packed);
    if (r == ERR_BAD_REF)
        return PK_BAD_REF;
    return r == ST_OK ? int32_t(ST_OK) : int32_t(PK_CORRUPT);
}

int32_t test_qvz(const char* path, bool decode, const path_rules* rules, qvz_header* h, int* err)
{
    FILE* f;
    uint64_t size;
    int32_t st = open_regular(path, &f, &size, err);
    if (st != ST_OK)
        return st;
    // In the unpacker's order: the name, the header, the stream.
    st = decode ? pack_check_name(path, rules) : ST_OK;
    if (st == ST_OK) {
        uint8_t raw[QVZ_HEADER_SIZE];
        size_t got = fread(raw, 1, QVZ_HEADER_SIZE, f);
        st = check_header(raw, got, h);
    }
    if (st == ST_OK && decode)
        st = decode_open(f, h, err);
    fclose(f);
    return st;
}
