#include "packer/pack.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/status.h"

int32_t pack_place(const char* path, const char* dir, const char* name, size_t len,
                   const char* suffix, const path_rules* rules, char* out, size_t cap)
{
    size_t name_at, dot;
    split_last(dir ? dir : path, rules, &name_at, &dot);
    // path's directory part, or dir with a separator unless it ends in one
    // ("out/", "C:").
    size_t hlen = dir ? strlen(dir) : name_at;
    bool sep = dir && name_at < hlen;
    size_t slen = strlen(suffix);
    if (hlen + sep + len + slen + 1 > cap)
        return PK_PATH_LONG;
    memcpy(out, dir ? dir : path, hlen);
    if (sep)
        out[hlen] = rules->seps[0];
    memcpy(out + hlen + sep, name, len);
    memcpy(out + hlen + sep + len, suffix, slen + 1);
    return ST_OK;
}

int32_t pack_out_name(const char* file, const char* dir, const path_rules* rules, char* out,
                      size_t cap)
{
    size_t name_at, dot;
    split_last(file, rules, &name_at, &dot);
    return pack_place(file, dir, file + name_at, dot - name_at, ".qvz", rules, out, cap);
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

int32_t pack_ext(const char* file, const char* ext_opt, const path_rules* rules, char ext[4],
                 bool* none)
{
    memset(ext, 0, 4);
    *none = false;
    const char* e = ext_opt;
    if (!e && !file) {
        *none = true;
        return ST_OK;
    }
    if (!e) {
        size_t name_at, dot;
        split_last(file, rules, &name_at, &dot);
        e = file + dot + (file[dot] ? 1 : 0);
        if (*e == '\0') {
            *none = true;
            return ST_OK;
        }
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

int32_t read_whole(FILE* f, size_t limit, uint8_t** data, size_t* len, size_t* cap, int* err)
{
    *data = nullptr;
    *len = 0;
    *cap = 0;
    size_t want = size_t(1) << 20;
    // A regular file tells what is left of it (ftell fails on a pipe), and
    // is read into one buffer of its size.
    plat_stat st;
    long at = ftell(f);
    if (at >= 0 && plat_fstat(f, &st) == 0 && st.size > uint64_t(at)) {
        if (st.size - uint64_t(at) > limit)
            return PK_TOO_LARGE;
        want = size_t(st.size - uint64_t(at)) + 1;
    }
    want = want < limit + 1 ? want : limit + 1;
    uint8_t* buf = nullptr;
    size_t n = 0, room = 0;
    int32_t r = ST_OK;
    for (;;) {
        if (n == room) {
            // Doubled, so that the copies come to less than the input.
            if (buf && room == limit + 1) {
                r = PK_TOO_LARGE;
                break;
            }
            size_t grown = !buf ? want : room < (limit + 1) / 2 ? 2 * room : limit + 1;
            uint8_t* b = static_cast<uint8_t*>(plat_big_alloc(grown));
            if (!b) {
                r = ERR_NO_MEM;
                break;
            }
            if (buf) {
                memcpy(b, buf, n);
                plat_big_free(buf, room);
            }
            buf = b;
            room = grown;
        }
        size_t got = fread(buf + n, 1, room - n, f);
        n += got;
        if (got == 0 && ferror(f)) {
            *err = errno ? errno : EIO;
            r = PK_READ;
            break;
        }
        if (got == 0)
            break;   // the end; n < room, so one byte more is there
    }
    if (r != ST_OK) {
        plat_big_free(buf, room);
        return r;
    }
    *data = buf;
    *len = n;
    *cap = room;
    return ST_OK;
}

int32_t open_regular(const char* path, bool follow, FILE** f, plat_stat* st, int* err)
{
    int r = plat_open_input(path, follow, f, st);
    if (r == PLAT_NOT_REGULAR)
        return errno == EISDIR ? PK_IS_DIR : PK_NOT_REGULAR;
    if (r == PLAT_LINK)
        return PK_LINK;
    if (r != 0) {
        *err = errno;
        return PK_OPEN;
    }
    return ST_OK;
}

int32_t pack_open(const char* path, bool force, FILE* not_into, FILE** f, plat_stat* st,
                  int* err)
{
    // As gzip and zstd: a link is followed only when asked, so that
    // qvz dir/* packs what qvz -r dir packs.
    int32_t r = open_regular(path, force, f, st, err);
    if (r != ST_OK)
        return r;
    // The container would be written over the file being read.
    if (not_into && plat_same_stream(*f, not_into))
        r = PK_SAME_FILE;
    else if (st->size > QVZ_MAX_SIZE)
        r = PK_TOO_LARGE;
    if (r != ST_OK) {
        fclose(*f);
        *f = nullptr;
    }
    return r;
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
    if ((exact_mode && plat_temp_mode(&o->t, mode) != 0) || !plat_temp_stream(&o->t)) {
        *err = errno;
        plat_temp_drop(&o->t);
        return PK_TEMP;
    }
    return ST_OK;
}

int32_t out_finish(pack_out* o, const char* path, bool force, int* err)
{
    // Either failure leaves the temporary file removed and path untouched.
    // Without force a name that appeared meanwhile is never replaced.
    int r = plat_temp_commit(&o->t, path, force ? COMMIT_REPLACE : COMMIT_NEW);
    *err = errno;
    if (r == 0)
        plat_close_held(o->t.old);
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

int32_t remove_input(const char* path, const plat_stat* was, int* err)
{
    int r = plat_remove_same(path, was);
    if (r == PLAT_CHANGED)
        return PK_RM_CHANGED;
    if (r != 0) {
        *err = errno;
        return PK_RM;
    }
    return ST_OK;
}

// Under wine fclose reports success after a failed flush of a small tail,
// so the flush and the error flag are checked on their own.
int32_t write_stream(FILE* f, const uint8_t* data, size_t len, int* err)
{
    if (fwrite(data, 1, len, f) == len && fflush(f) == 0 && !ferror(f))
        return ST_OK;
    *err = errno;
    return PK_WRITE;
}

void restored_name(const char* container, const char ext[4], const path_rules* rules,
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
    int32_t ext_st = pack_ext(file, job->ext, rules, info->ext, &info->no_ext);
    if (ext_st != ST_OK)
        return ext_st;
    if (job->to) {
        if (file)
            restored_name(file, info->ext, rules, info->restored);
        return ST_OK;
    }

    if (job->out) {
        if (strlen(job->out) >= sizeof info->out)
            return PK_PATH_LONG;
        memcpy(info->out, job->out, strlen(job->out) + 1);
    } else if (!file ||
               pack_out_name(file, job->dir, rules, info->out, sizeof info->out) != ST_OK) {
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
    if (file && (strcmp(info->out, file) == 0 || plat_same_file(info->out, file)))
        return PK_SAME_FILE;
    // Force replaces what was there before the run, never an output of it.
    if (info->claimed_by)
        return PK_CLAIMED;
    if (!job->force && plat_exists(info->out))
        return PK_EXISTS;
    return ST_OK;
}

