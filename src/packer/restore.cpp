#include "packer/restore.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/status.h"

// The bytes of f from where it is to its end: their count in *n, and in
// *nonzero whether one of them is not 0. 0, or PK_READ (*err).
static int32_t read_rest(FILE* f, uint64_t* n, bool* nonzero, int* err)
{
    uint8_t buf[16384];
    *n = 0;
    *nonzero = false;
    for (;;) {
        int rerr = 0;
        size_t got = plat_read(plat_fd_of(f), buf, sizeof buf, &rerr);
        *n += got;
        for (size_t k = 0; k < got && !*nonzero; k++)
            *nonzero = buf[k] != 0;
        if (rerr != 0) {
            *err = rerr;
            return PK_READ;
        }
        if (got < sizeof buf)
            return ST_OK;
    }
}

// Decodes the stream after the header h from f to out (or nowhere) in
// pieces, as the unpacker does, then reads what follows it: into *after
// when a byte of it is not 0 (zeros, as a tape or a block device pads,
// are nothing). PK_ZERO, ERR_BAD_REF, ERR_OVERRUN, PK_READ, PK_WRITE
// (*err), or 0.
static int32_t decode_open(fdec* u, FILE* f, const qvz_header* h, plat_fd out,
                           uint64_t* after, int* err)
{
    *after = 0;
    // The whole-file unpacker could not allocate 0 bytes.
    if (h->packed_size == 0 || h->unpacked_size == 0)
        return PK_ZERO;
    fdec_io io;
    int32_t r = fdec_run(u, plat_fd_of(f), h, out, &io);
    if (io.rerr != 0) {
        *err = io.rerr;
        return PK_READ;
    }
    if (r != ST_OK)
        return r;   // -504 or -505
    if (io.werr != 0) {
        *err = io.werr;   // met on whichever thread wrote
        return PK_WRITE;
    }
    // The stream is the packed size's bytes, as the unpacker reads it: the
    // rest is no part of it, and only told.
    uint64_t n;
    bool nonzero;
    int32_t st = read_rest(f, &n, &nonzero, err);
    if (st == ST_OK && nonzero)
        *after = n;
    return st;
}

// The header, read past f's buffer as the stream after it is.
static int32_t header_of(FILE* f, qvz_header* h, int* err)
{
    int rerr;
    int32_t st = read_header(plat_fd_of(f), h, &rerr);
    if (rerr != 0) {
        *err = rerr;
        return PK_READ;
    }
    return st;
}

// Opens the container at path, or takes the stream given (standard input).
static int32_t open_container(const char* path, FILE* given, FILE** f, plat_stat* st, int* err)
{
    if (!given)
        return open_regular(path, true, f, st, err);
    *f = given;
    st->mode = 0666;
    return ST_OK;
}

int32_t check_container(fdec* u, const char* path, const uint8_t* data, size_t n, int* err)
{
    FILE* f;
    plat_stat st;
    *err = 0;
    if (open_regular(path, false, &f, &st, err) != ST_OK) {
        *err = *err ? *err : errno;
        return PK_BACK_READ;
    }
    qvz_header h;
    int32_t r = header_of(f, &h, err);
    bool same = false;
    fdec_io io = {};
    if (r == ST_OK && h.unpacked_size == n &&
        fdec_compare(u, plat_fd_of(f), &h, data, &same, &io) != ST_OK)
        same = false;
    fclose(f);
    if (io.rerr)
        *err = io.rerr;
    if (r == PK_READ || io.rerr)
        return PK_BACK_READ;
    return same ? int32_t(ST_OK) : int32_t(PK_NOT_BACK);
}

int32_t test_qvz(fdec* u, const char* path, FILE* given, bool decode,
                 const path_rules* rules, test_info* info)
{
    FILE* f;
    plat_stat was;
    memset(info, 0, sizeof *info);
    int32_t st = open_container(path, given, &f, &was, &info->err);
    if (st != ST_OK)
        return st;
    // In the unpacker's order: the name, the header, the stream.
    st = decode && !given ? pack_check_name(path, rules) : ST_OK;
    if (st == ST_OK)
        st = header_of(f, &info->h, &info->err);
    info->size = was.size;
    if (st == ST_OK && !decode && given) {
        uint64_t n;
        bool nonzero;
        st = read_rest(f, &n, &nonzero, &info->err);
        info->size = QVZ_HEADER_SIZE + n;
    }
    if (st == ST_OK && decode)
        st = decode_open(u, f, &info->h, -1, &info->after, &info->err);
    if (!given)
        fclose(f);
    if (st == ST_OK && !given)
        restored_name(path, info->h.ext, rules, info->restored);
    // Last, as the unpacker fails only when it renames its output.
    if (st == ST_OK && decode && !given && plat_name_ok(info->restored) != 0)
        st = PK_NAME_BAD;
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
        if (pack_place(path, job->dir, info->restored, strlen(info->restored), "", rules,
                       info->out, sizeof info->out) != ST_OK)
            return PK_PATH_LONG;
    }
    if (!from_stdin && (strcmp(info->out, path) == 0 || plat_same_file(info->out, path)))
        return PK_SAME_FILE;
    if (job->claims) {
        // Force replaces what was there before the run, never an output of
        // it; the first container in the command line has the name.
        decode_claims* c = job->claims;
        out_place here;
        place_of(info->out, job->dir ? job->dir : from_stdin ? info->out : path, &here);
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

int32_t decode_file(fdec* u, const char* path, FILE* given, const decode_job* job,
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
    st = header_of(f, &h, &info->err);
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
    // Everything goes past stdio from here on: what it holds goes first.
    if (st == ST_OK && to && (fflush(to) != 0 || ferror(to))) {
        info->err = errno;
        st = PK_WRITE;
    }
    if (st == ST_OK) {
        st = decode_open(u, f, &h, to ? plat_fd_of(to) : o.t.fd, &info->after, &info->err);
        if (!to) {
            // The container's owner, group and times, as gzip -d gives
            // them; where they cannot be given the output is whole all the
            // same.
            if (st == ST_OK && !given) {
                plat_temp_owner(&o.t, &was);
                plat_temp_times(&o.t, &was);
            }
            if (st == ST_OK)
                st = out_finish(&o, info->out, job->force, &info->err);
            else
                out_abort(&o);
        }
    }
    if (!given)
        fclose(f);
    // Only what is in place, told of nothing, gives up its container.
    if (st == ST_OK && job->rm && !given && !to && !info->after)
        st = remove_input(path, &was, &info->err);
    info->in_size = uint64_t(h.packed_size) + QVZ_HEADER_SIZE;
    info->out_size = h.unpacked_size;
    return st;
}
