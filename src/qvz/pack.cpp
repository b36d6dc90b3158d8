#include "qvz/pack.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/status.h"
#include "codec/dec_stream.h"
#include "codec/enc_qvzlz.h"
#include "codec/enc_verify.h"
#include "files/unpacker.h"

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

void place_of(const char* out, const char* probe, out_place* p)
{
    const path_rules* rules = plat_path_rules();
    size_t name_at, dot;
    split_last(out, rules, &name_at, &dot);
    if (plat_dir_of(out, &p->dir) != 0) {
        p->dir = {0, 0};   // no such directory: the whole path tells
        name_at = 0;
    }
    if (plat_case_folds(probe))
        fold_name(out + name_at, rules, p->name, sizeof p->name);
    else
        snprintf(p->name, sizeof p->name, "%s", out + name_at);
}

bool same_place(const out_place* a, const out_place* b)
{
    return a->dir.a == b->dir.a && a->dir.b == b->dir.b && strcmp(a->name, b->name) == 0;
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

bool pack_same_at(FILE* f, const uint8_t* b, size_t len, uint64_t at, uint8_t* scratch,
                  size_t cap)
{
    for (size_t k = 0; k < len; k += cap) {
        size_t want = len - k < cap ? len - k : cap;
        size_t got;
        if (plat_pread(f, scratch, want, at + k, &got) != 0 || got != want ||
            memcmp(scratch, b + k, want) != 0)
            return false;
    }
    return true;
}

int32_t pack_read_final(FILE* f, const plat_stat* was, int* err)
{
    uint8_t one;
    size_t more;
    if (plat_pread(f, &one, 1, was->size, &more) != 0) {
        *err = errno;
        return PK_READ;
    }
    plat_stat now;
    if (more || plat_fstat(f, &now) != 0 || now.size != was->size ||
        now.mtime_ns != was->mtime_ns || now.ctime_ns != was->ctime_ns)
        return PK_CHANGED;
    return was->size == 0 ? int32_t(PK_EMPTY) : int32_t(ST_OK);
}

int32_t pack_read_end(FILE* f, const plat_stat* was, const uint8_t* b, size_t got, int* err)
{
    // Exactly the size the file had when opened, then no byte more: a file
    // that grew, shrank or was rewritten while open shows here, in its
    // size or times afterwards, or in a second reading. The times alone
    // miss a write that was under way when the file was opened (its time
    // is taken as it starts); its bytes do not read the same twice.
    if (ferror(f)) {
        *err = errno;
        return PK_READ;
    }
    if (got != was->size)
        return PK_CHANGED;
    const size_t cap = size_t(1) << 20;
    uint8_t* again = static_cast<uint8_t*>(malloc(cap));
    if (!again)
        return ERR_NO_MEM;
    bool same = pack_same_at(f, b, got, 0, again, cap);
    free(again);
    int32_t r = pack_read_final(f, was, err);
    return same || r != ST_OK ? r : int32_t(PK_CHANGED);
}

// Opens path for reading if it is a regular file: 0, PK_OPEN (errno in
// *err) or PK_NOT_REGULAR.
static int32_t open_regular(const char* path, FILE** f, plat_stat* st, int* err)
{
    int r = plat_open_input(path, f, st);
    if (r < 0) {
        *err = errno;
        return PK_OPEN;
    }
    return r > 0 ? int32_t(PK_NOT_REGULAR) : int32_t(ST_OK);
}

int32_t pack_open(const char* path, FILE* not_into, FILE** f, plat_stat* st, int* err)
{
    int32_t r = open_regular(path, f, st, err);
    if (r != ST_OK)
        return r;
    // The container would be written over the file being read.
    if (not_into && plat_same_stream(*f, not_into))
        r = PK_SAME_FILE;
    else if (st->size > QVZ_MAX_SIZE)
        r = PK_TOO_LARGE;
    if (r != ST_OK)
        fclose(*f);
    return r;
}

int32_t pack_read(const char* path, FILE* not_into, uint8_t** buf, size_t* n, unsigned* mode,
                  int* err)
{
    FILE* f;
    plat_stat st;
    int32_t r = pack_open(path, not_into, &f, &st, err);
    if (r != ST_OK)
        return r;
    *mode = st.mode;
    // One byte more than needed, so that an empty file needs no special case.
    uint8_t* b = static_cast<uint8_t*>(malloc(size_t(st.size) + 1));
    if (!b) {
        fclose(f);
        return ERR_NO_MEM;
    }
    size_t got = fread(b, 1, size_t(st.size), f);
    r = pack_read_end(f, &st, b, got, err);
    fclose(f);
    if (r != ST_OK) {
        free(b);
        return r;
    }
    *buf = b;
    *n = got;
    return ST_OK;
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
        return ERR_NO_MEM;

    progress_relay r = {progress, n};
    enc_progress ep = {relay, &r};
    size_t slen = 0;
    int32_t e = enc_qvzlz(src, n, level, c + QVZ_HEADER_SIZE, cap, &slen, progress ? &ep : nullptr);
    if (progress)
        progress->report(progress->ctx, n, n);

    if (e == ERR_NO_MEM)
        st = ERR_NO_MEM;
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

int32_t out_begin(pack_out* o, const char* path, const path_rules* rules, unsigned mode,
                  bool exact_mode, int* err)
{
    size_t name_at, dot;
    split_last(path, rules, &name_at, &dot);
    char dir[PACK_PATH_BUF];
    if (name_at >= sizeof dir)
        return PK_PATH_LONG;
    memcpy(dir, path, name_at);
    dir[name_at] = '\0';
    // The input's permission bits from the start, as gzip gives them: no
    // one may read the container who may not read FILE.
    if (plat_temp_open(&o->t, dir, mode) != 0) {
        *err = errno;
        return PK_TEMP;
    }
    if (exact_mode && plat_temp_mode(&o->t, mode) != 0) {
        *err = errno;
        plat_temp_drop(&o->t);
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

int32_t out_commit(pack_out* o, const char* path, const uint8_t* data, size_t len, bool force,
                   int* err)
{
    if (fwrite(data, 1, len, o->t.f) != len) {
        *err = errno;
        plat_temp_drop(&o->t);
        return PK_WRITE;
    }
    return out_finish(o, path, force, err);
}

int32_t out_finish(pack_out* o, const char* path, bool force, int* err)
{
    // Either failure leaves the temporary file removed and path untouched.
    // Without force a name that appeared meanwhile is never replaced.
    int r = plat_temp_commit(&o->t, path, force ? COMMIT_REPLACE : COMMIT_NEW);
    *err = errno;
    if (r == -2 && *err == EEXIST)
        return PK_EXISTS;
    if (r != 0)
        return r == -1 ? PK_WRITE : PK_RENAME;
    return ST_OK;
}

void out_abort(pack_out* o)
{
    plat_temp_drop(&o->t);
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
    if (split_path(container + name_at, nullptr, base, nullptr, rules) == ST_OK)
        output_name(base, ext, out);
}

int32_t pack_plan(const char* file, const pack_job* job, const path_rules* rules,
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
    // Restored under exactly its name: not merely one the unpacker can make.
    if (plat_name_kept(info->restored) != 0)
        return PK_NAME_BAD;
    // a.qvz would become a.qvz: refused even with force, as the input is
    // never removed. By name, and by identity for another spelling.
    if (strcmp(info->out, file) == 0 || plat_same_file(info->out, file))
        return PK_SAME_FILE;
    // Force replaces what was there before the run, never an output of it.
    if (info->claimed_by)
        return PK_CLAIMED;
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
        st = out_begin(&o, info->out, rules, info->mode, true, &info->err);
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
        st = out_commit(&o, info->out, c, clen, job->force, &info->err);
    free(c);
    return st;
}

int32_t pack_file(const char* file, const pack_job* job, pack_info* info)
{
    memset(info, 0, sizeof *info);
    const path_rules* rules = plat_path_rules();

    uint8_t* src;
    size_t n;
    int32_t st = pack_read(file, job->to, &src, &n, &info->mode, &info->err);
    if (st != ST_OK)
        return st;
    info->in_size = n;
    st = pack_plan(file, job, rules, info);
    if (st >= ST_OK)
        st = pack_data(src, n, job, rules, info);
    free(src);
    return st;
}

// Decodes the stream after the header h from f to out (or nowhere) in
// pieces, as the unpacker does: PK_ZERO, ERR_BAD_REF, ERR_OVERRUN, PK_READ,
// PK_WRITE (*err), or 0.
static int32_t decode_open(unpacker* u, FILE* f, const qvz_header* h, FILE* out, int* err)
{
    // The whole-file unpacker could not allocate 0 bytes.
    if (h->packed_size == 0 || h->unpacked_size == 0)
        return PK_ZERO;
    int werr = 0;
    int32_t r = unpacker_run(u, f, h, out, &werr);
    if (ferror(f)) {
        *err = errno;
        return PK_READ;
    }
    if (r != ST_OK)
        return r;   // -504 or -505
    if (werr != 0) {
        *err = werr;   // met on whichever thread wrote
        return PK_WRITE;
    }
    return ST_OK;
}

// Opens the container at path, or takes the stream given (standard input).
static int32_t open_container(const char* path, FILE* given, FILE** f, plat_stat* st, int* err)
{
    if (!given)
        return open_regular(path, f, st, err);
    *f = given;
    st->mode = 0666;
    return ST_OK;
}

int32_t test_qvz(unpacker* u, const char* path, FILE* given, bool decode,
                 const path_rules* rules, qvz_header* h, char* restored, int* err)
{
    FILE* f;
    plat_stat was;
    restored[0] = '\0';
    int32_t st = open_container(path, given, &f, &was, err);
    if (st != ST_OK)
        return st;
    // In the unpacker's order: the name, the header, the stream.
    st = decode && !given ? pack_check_name(path, rules) : ST_OK;
    if (st == ST_OK)
        st = read_header(f, h);
    if (st == ST_OK && decode)
        st = decode_open(u, f, h, nullptr, err);
    if (!given)
        fclose(f);
    // Last, as the unpacker fails only when it renames its output.
    if (st == ST_OK && decode && !given) {
        restored_name(path, h->ext, rules, restored);
        if (plat_name_ok(restored) != 0)
            st = PK_NAME_BAD;
    }
    return st;
}

// Where qvz -d writes: standard output, NAME, or beside the container
// under the unpacker's name for it. 0 or an error, before anything is made.
static int32_t decode_plan(const char* path, bool from_stdin, const qvz_header* h,
                           const decode_job* job, const path_rules* rules, decode_info* info)
{
    if (job->to)
        return ST_OK;
    if (job->out) {
        if (strlen(job->out) >= sizeof info->out)
            return PK_PATH_LONG;
        memcpy(info->out, job->out, strlen(job->out) + 1);
    } else {
        if (from_stdin)
            return ST_OK;   // the caller writes standard output
        if (pack_check_name(path, rules) != ST_OK)
            return PK_NAME_LONG;
        restored_name(path, h->ext, rules, info->restored);
        if (plat_name_ok(info->restored) != 0)
            return PK_NAME_BAD;
        size_t name_at, dot;
        split_last(path, rules, &name_at, &dot);
        if (name_at + strlen(info->restored) >= sizeof info->out)
            return PK_PATH_LONG;
        memcpy(info->out, path, name_at);
        memcpy(info->out + name_at, info->restored, strlen(info->restored) + 1);
    }
    if (!from_stdin && (strcmp(info->out, path) == 0 || plat_same_file(info->out, path)))
        return PK_SAME_FILE;
    if (job->claims) {
        // Force replaces what was there before the run, never an output of
        // it; the first container in the command line has the name.
        decode_claims* c = job->claims;
        out_place here;
        place_of(info->out, from_stdin ? info->out : path, &here);
        for (size_t k = 0; k < c->n; k++)
            if (same_place(&c->at[k], &here)) {
                info->claimed_by = c->by[k];
                return PK_CLAIMED;
            }
        if (c->n == c->cap) {
            size_t cap = c->cap ? 2 * c->cap : 16;
            out_place* at = static_cast<out_place*>(realloc(c->at, cap * sizeof *at));
            if (at)
                c->at = at;
            const char** by = at ? static_cast<const char**>(realloc(c->by, cap * sizeof *by))
                                 : nullptr;
            if (!by)
                return ERR_NO_MEM;
            c->by = by;
            c->cap = cap;
        }
        c->at[c->n] = here;
        c->by[c->n++] = path;
    }
    if (!job->force && plat_exists(info->out))
        return PK_EXISTS;
    return ST_OK;
}

void claims_free(decode_claims* c)
{
    free(c->at);
    free(c->by);
    *c = {};
}

int32_t decode_file(unpacker* u, const char* path, FILE* given, const decode_job* job,
                    decode_info* info)
{
    memset(info, 0, sizeof *info);
    const path_rules* rules = plat_path_rules();
    FILE* f;
    plat_stat was;
    int32_t st = open_container(path, given, &f, &was, &info->err);
    if (st != ST_OK)
        return st;
    qvz_header h;
    st = read_header(f, &h);
    FILE* to = job->to ? job->to : given && !job->out ? stdout : nullptr;
    if (st == ST_OK)
        st = decode_plan(path, given != nullptr, &h, job, rules, info);
    // The output would be written over the container being read.
    if (st == ST_OK && to && plat_same_stream(f, to))
        st = PK_SAME_FILE;
    pack_out o;
    if (st == ST_OK && !to)
        // From standard input there are no bits to copy: as a new file gets.
        st = out_begin(&o, info->out, rules, was.mode, given == nullptr, &info->err);
    if (st == ST_OK) {
        st = decode_open(u, f, &h, to ? to : o.t.f, &info->err);
        if (st == ST_OK && to && (fflush(to) != 0 || ferror(to))) {
            info->err = errno;
            st = PK_WRITE;
        }
        if (!to) {
            if (st == ST_OK)
                st = out_finish(&o, info->out, job->force, &info->err);
            else
                out_abort(&o);
        }
    }
    if (!given)
        fclose(f);
    info->in_size = uint64_t(h.packed_size) + QVZ_HEADER_SIZE;
    info->out_size = h.unpacked_size;
    return st;
}
