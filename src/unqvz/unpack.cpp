#include "unqvz/unpack.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "codec/dec_qvzlz.h"
#include "common/errormes.h"
#include "common/status.h"

static void fail_with(unpack_result* r, int32_t code, int err)
{
    r->code = code;
    r->err = err;
}

void unpack_entry(unpacker* w, const char* dir, const char* name, unpack_result* r)
{
    r->inner = ST_OK;
    r->inner_label = nullptr;
    r->code = ST_OK;
    r->err = 0;
    r->have_out = false;
    r->in_place = false;
    r->path[0] = '\0';

    // The steps and codes of decode_qvz, in its order.
    int32_t st = get_fname(name, nullptr, r->out_name, nullptr);
    if (st != ST_OK) {
        r->inner = st;
        r->inner_label = "get_fname";
        r->code = ST_REPORTED;
        return;
    }
    size_t dlen = strlen(dir);
    size_t nlen = strlen(name);
    if (dlen + nlen >= PATH_BUF) {
        r->code = ERR_PATH_LONG;
        return;
    }
    memcpy(r->path, dir, dlen);
    memcpy(r->path + dlen, name, nlen + 1);

    FILE* in = plat_open_read(r->path);
    if (!in) {
        fail_with(r, ERR_READ, errno);
        return;
    }
    qvz_header h;
    if (read_header(in, &h) != ST_OK) {
        fclose(in);
        r->inner = ERR_BAD_FILE;
        r->inner_label = name;
        r->code = ST_REPORTED;
        return;
    }
    // A whole-file decode could not allocate a buffer of 0 bytes.
    if (h.packed_size == 0 || h.unpacked_size == 0) {
        fclose(in);
        r->code = ERR_NO_MEM;
        return;
    }
    if (!w) {
        fclose(in);
        fail_with(r, ERR_NO_MEM, ENOMEM);
        return;
    }
    char base[NAME_BUF];
    memcpy(base, r->out_name, strlen(r->out_name) + 1);
    output_name(base, h.ext, r->out_name);

    // Without a temporary file the stream is still decoded to the end: a
    // stream that fails reports the decoder's code, not -602. A name the
    // unpacker cannot create ("..") fails as its rename would.
    bool creatable = plat_name_ok(r->out_name) == 0;
    bool have_temp = creatable && plat_temp_open(&r->out, "", 0666) == 0;
    int terr = creatable ? errno : 0;
    int werr = 0;
    int32_t dr = unpacker_run(w, in, &h, have_temp ? r->out.f : nullptr, &werr);
    fclose(in);
    // Every byte written now, so that the commit only renames.
    if (dr == ST_OK && have_temp && werr == 0 && (fflush(r->out.f) != 0 || ferror(r->out.f)))
        werr = errno ? errno : EIO;
    if (dr != ST_OK) {
        if (have_temp)
            plat_temp_drop(&r->out);
        r->inner = dr;
        r->inner_label = "dec_qvzlz";
        r->code = ST_REPORTED;
    } else if (!have_temp) {
        // As "wb" would, an existing file is written over where the
        // directory takes no new file; not for want of a resource, which
        // a second try may have.
        r->in_place = creatable && !plat_short_of(terr);
        fail_with(r, ERR_WRITE, terr);
    } else if (werr != 0) {
        plat_temp_drop(&r->out);
        fail_with(r, ERR_WRITE, werr);
    } else {
        r->have_out = true;
    }
}

// Writes data to f in pieces of 1 MiB (one write of a GiB into the page
// cache takes several times longer); 0 or errno.
static int write_all(FILE* f, const uint8_t* data, size_t len)
{
    const size_t piece = size_t(1) << 20;
    for (size_t at = 0; at < len; at += piece) {
        size_t n = len - at < piece ? len - at : piece;
        if (fwrite(data + at, 1, n, f) != n)
            return errno ? errno : EIO;
    }
    return 0;
}

// A source that is its own output, in place: read and decoded whole before
// the file is emptied, as decode_qvz does. 0 or errno.
static int rewrite_self(FILE* in, const qvz_header* h, const char* out_name)
{
    uint8_t* packed = static_cast<uint8_t*>(plat_big_alloc(h->packed_size));
    uint8_t* out = static_cast<uint8_t*>(plat_big_alloc(h->unpacked_size));
    int err = ENOMEM;
    if (packed && out) {
        size_t got = fread(packed, 1, h->packed_size, in);
        err = EIO;
        if (dec_qvzlz(packed, out, uint32_t(got), h->unpacked_size) == ST_OK) {
            FILE* f = plat_open_in_place(out_name);
            err = f ? write_all(f, out, h->unpacked_size) : errno;
            if (f && fflush(f) != 0 && !err)
                err = errno ? errno : EIO;
            if (f && fclose(f) != 0 && !err)
                err = errno ? errno : EIO;
        }
    }
    plat_big_free(packed, h->packed_size);
    plat_big_free(out, h->unpacked_size);
    return err;
}

// The output over the existing file, as "wb" writes it: emptied, then the
// stream decoded once more from the source straight into it. The old risk
// of "wb", for this case alone: a source that changes between the two
// decodes leaves the file cut. 0 or errno.
static int write_in_place(const unpack_result* r, unpacker* w)
{
    bool self = plat_same_file(r->path, r->out_name) != 0;
    FILE* in = plat_open_read(r->path);
    if (!in)
        return errno;
    qvz_header h;
    int err = EIO;
    if (read_header(in, &h) != ST_OK || h.packed_size == 0 || h.unpacked_size == 0) {
        err = EIO;
    } else if (self) {
        err = rewrite_self(in, &h, r->out_name);
    } else if (FILE* f = plat_open_in_place(r->out_name)) {
        int werr = 0;
        err = unpacker_run(w, in, &h, f, &werr) != ST_OK ? EIO : werr;
        if (fflush(f) != 0 && !err)
            err = errno ? errno : EIO;
        if (fclose(f) != 0 && !err)
            err = errno ? errno : EIO;
    } else {
        err = errno;
    }
    fclose(in);
    return err;
}

void unpack_commit(unpack_result* r, unpacker* w)
{
    if (r->have_out) {
        r->have_out = false;
        if (plat_temp_commit(&r->out, r->out_name, COMMIT_OVERWRITE) != 0)
            fail_with(r, ERR_WRITE, errno);
    } else if (r->in_place) {
        r->in_place = false;
        int err = w ? write_in_place(r, w) : ENOMEM;
        fail_with(r, err ? int32_t(ERR_WRITE) : int32_t(ST_OK), err);
    }
}

int unpack_short(const unpack_result* r)
{
    bool coded = r->code == ERR_NO_MEM || r->code == ERR_READ || r->code == ERR_WRITE;
    return coded && plat_short_of(r->err);
}

int32_t unpack_print(unpack_result* r)
{
    if (r->have_out) {
        r->have_out = false;
        plat_temp_drop(&r->out);
    }
    if (r->inner != ST_OK)
        errormes(r->inner, r->inner_label);
    return errormes(r->code, "decode_qvz");
}

// ------------------------------------------------------------ the driver

namespace {

// The result line after an entry's messages.
void result_line(int32_t verdict, const char* name)
{
    if (verdict != ST_OK)
        printf("Failure > %s\n\n", name);
    else
        printf("Success > %s\n\n", name);
}

// One entry on this thread, from its decoding to its result line. An
// unpacker is made when there is none yet; without one the entry is -503.
void unpack_one(unpacker** w, const char* dir, const char* name)
{
    if (!*w)
        *w = unpacker_new();
    unpack_result r;
    unpack_entry(*w, dir, name, &r);
    unpack_commit(&r, *w);
    result_line(unpack_print(&r), name);
}

// One entry after another on this thread: the plain driver, for a
// search that may yield files created while it runs (Windows: an output or
// a temporary file could show up as a later entry), and for a run that met
// a shortage.
void unpack_rest(intptr_t search, find_rec* rec, const char* dir, unpacker* w)
{
    do
        unpack_one(&w, dir, plat_find_name(rec));
    while (plat_find_next(search, rec) == 0);
    unpacker_free(w);
}

constexpr unsigned MAX_WORKERS = 8;
constexpr unsigned MAX_AHEAD = 64;   // entries in flight

struct job {
    char name[260];
    char base[NAME_BUF];   // the output's base name, or "" with no_base
    bool no_base;          // get_fname fails: there is no output
    bool done;
    unpack_result r;
};

// Entries in flight: decoded on the workers in any order, reported and
// renamed into place by the driver in the search's order.
struct run {
    const char* dir;
    unpack_entry_fn ahead;
    job jobs[MAX_AHEAD];
    unsigned first, end;         // jobs[first % MAX_AHEAD] is the oldest
    unsigned next_todo;          // the next job a worker takes ..
    unsigned ready;              // .. while it is below this one
    std::mutex mu;
    std::condition_variable work;   // a job to take, or stop
    std::condition_variable done;   // a job done
    bool stop;
    int folds;                   // the current directory folds case: -1 not yet known
};

struct worker {
    run* rn;
    unpacker* w;
    plat_thread t;
};

void worker_loop(void* arg)
{
    worker* wk = static_cast<worker*>(arg);
    run* rn = wk->rn;
    std::unique_lock<std::mutex> lock(rn->mu);
    for (;;) {
        rn->work.wait(lock, [rn] { return rn->stop || rn->next_todo != rn->ready; });
        if (rn->stop)
            return;
        job* j = &rn->jobs[rn->next_todo++ % MAX_AHEAD];
        lock.unlock();
        rn->ahead(wk->w, rn->dir, j->name, &j->r);
        lock.lock();
        j->done = true;
        rn->done.notify_one();   // only the driver waits there
    }
}

bool has_high_byte(const char* s)
{
    for (; *s; s++)
        if (static_cast<unsigned char>(*s) >= 0x80)
            return true;
    return false;
}

bool has_letter(const char* s)
{
    for (; *s; s++)
        if ((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z'))
            return true;
    return false;
}

// Whether name, an entry in the current directory, may be the output of
// the job j: base name, a dot, an extension not yet read. Compared as the
// directory compares names: where it folds case, without regard to case,
// and where both hold bytes beyond ASCII (whose Unicode form it may
// change) taken for a match.
bool may_be_output_of(run* rn, const char* name, const job& j)
{
    if (j.no_base)
        return false;
    size_t blen = strlen(j.base);
    if (strncmp(name, j.base, blen) == 0 && name[blen] == '.')
        return true;
    char fn[260], fb[NAME_BUF];
    fold_name(name, plat_path_rules(), fn, sizeof fn);
    fold_name(j.base, plat_path_rules(), fb, sizeof fb);
    size_t flen = strlen(fb);
    bool alike = (strncmp(fn, fb, flen) == 0 && fn[flen] == '.') ||
                 (has_high_byte(name) && has_high_byte(j.base));
    if (!alike)
        return false;
    // Told once by a name with a letter; without one, in doubt.
    if (rn->folds < 0 && has_letter(name))
        rn->folds = plat_case_folds(name);
    return rn->folds != 0;
}

// Whether an entry may read what an earlier one in flight writes: its
// source, in the current directory, has that output's name, or the source
// is a link that may lead anywhere. When in doubt the entry waits for
// every earlier rename.
bool may_read_earlier_output(run* rn, bool dir_is_cwd, const char* name)
{
    if (rn->first == rn->end)
        return false;
    char path[PATH_BUF];
    size_t dlen = strlen(rn->dir);
    size_t nlen = strlen(name);
    if (dlen + nlen < PATH_BUF) {
        memcpy(path, rn->dir, dlen);
        memcpy(path + dlen, name, nlen + 1);
        if (plat_is_link(path))
            return true;
    }
    if (!dir_is_cwd)
        return false;
    for (unsigned k = rn->first; k != rn->end; k++)
        if (may_be_output_of(rn, name, rn->jobs[k % MAX_AHEAD]))
            return true;
    return false;
}

// Entries in flight at most: each holds a descriptor for its temporary
// file until its commit, and one for its source while it decodes; a few
// stay for the standard streams, the search and the commit's link.
unsigned flight_for(unsigned open_max)
{
    unsigned room = open_max > 16 ? (open_max - 16) / 2 : 0;
    return room < MAX_AHEAD ? room : MAX_AHEAD;
}

}  // namespace

void unpack_all(intptr_t search, find_rec* rec, const char* dir)
{
    unpack_all_with(search, rec, dir, 0, unpack_entry);
}

void unpack_all_with(intptr_t search, find_rec* rec, const char* dir, unsigned workers,
                     unpack_entry_fn ahead)
{
    unsigned cores = workers ? workers : plat_cpu_count();
    unsigned flight = flight_for(plat_open_max());
    unsigned nw = cores < MAX_WORKERS ? cores : MAX_WORKERS;
    nw = nw < flight ? nw : flight;
    run* rn = plat_search_fixed() && nw >= 2 ? new (std::nothrow) run() : nullptr;
    if (!rn) {
        unpack_rest(search, rec, dir, nullptr);
        return;
    }
    rn->dir = dir;
    rn->ahead = ahead;
    rn->folds = -1;
    // Workers are added while entries wait for one, up to nw: one entry
    // alone gets one worker's buffers. They are made on this thread; a
    // worker that cannot be had (no memory, no thread) ends the adding.
    worker ws[MAX_WORKERS];
    unsigned have = 0;
    bool can_add = true;
    auto add_worker = [&] {
        if (!can_add || have == nw)
            return;
        worker* wk = &ws[have];
        wk->rn = rn;
        wk->w = unpacker_new();
        if (wk->w && plat_thread_start(&wk->t, worker_loop, wk) == 0) {
            have++;
            return;
        }
        unpacker_free(wk->w);
        can_add = false;
    };
    add_worker();
    if (have == 0) {
        delete rn;
        unpack_rest(search, rec, dir, nullptr);
        return;
    }

    // Outputs go to the current directory; in doubt, the entries' one.
    bool dir_is_cwd = !dir[0] || plat_same_file(dir, ".") || !plat_exists(dir);
    unpacker* own = nullptr;   // for an output written in place
    bool more = true;          // rec holds an entry not yet taken
    bool held = false;         // the newest job waits for every earlier rename
    bool shortage = false;     // a job at the front failed for want of a resource
    for (;;) {
        std::unique_lock<std::mutex> lock(rn->mu);
        while (more && !held && rn->end - rn->first < flight) {
            const char* name = plat_find_name(rec);
            bool wait = may_read_earlier_output(rn, dir_is_cwd, name);
            job* j = &rn->jobs[rn->end % MAX_AHEAD];
            snprintf(j->name, sizeof j->name, "%s", name);
            j->no_base = get_fname(name, nullptr, j->base, nullptr) != ST_OK;
            if (j->no_base)
                j->base[0] = '\0';
            j->done = false;
            rn->end++;
            if (wait)
                held = true;
            else
                rn->ready = rn->end;
            more = plat_find_next(search, rec) == 0;
            if (!wait)
                rn->work.notify_one();
            if (rn->ready != rn->next_todo && have < nw) {
                lock.unlock();
                add_worker();
                lock.lock();
            }
        }
        if (rn->first == rn->end)
            break;
        if (held && rn->end - rn->first == 1) {
            // Every earlier entry is renamed into place: it may start.
            held = false;
            rn->ready = rn->end;
            rn->work.notify_one();
        }
        job* j = &rn->jobs[rn->first % MAX_AHEAD];
        rn->done.wait(lock, [j] { return j->done; });
        lock.unlock();
        if (j->r.in_place && !own)
            own = unpacker_new();
        unpack_commit(&j->r, own);
        if (unpack_short(&j->r)) {
            shortage = true;
            break;
        }
        result_line(unpack_print(&j->r), j->name);
        lock.lock();
        rn->first++;
    }
    {
        std::lock_guard<std::mutex> lock(rn->mu);
        rn->stop = true;
    }
    rn->work.notify_all();
    for (unsigned k = 0; k < have; k++)
        plat_thread_join(&ws[k].t);
    unpacker* keep = own;
    for (unsigned k = 0; k < have; k++) {
        if (!keep)
            keep = ws[k].w;
        else
            unpacker_free(ws[k].w);
    }
    if (shortage) {
        // What the later entries made alongside is dropped, with every
        // buffer but one: from the entry that met the shortage on, each runs
        // alone, as the plain driver runs it, and that result is final.
        for (unsigned k = rn->first; k != rn->end; k++) {
            unpack_result* r = &rn->jobs[k % MAX_AHEAD].r;
            if (rn->jobs[k % MAX_AHEAD].done && r->have_out)
                plat_temp_drop(&r->out);
        }
        for (unsigned k = rn->first; k != rn->end; k++)
            unpack_one(&keep, dir, rn->jobs[k % MAX_AHEAD].name);
        if (more) {
            delete rn;
            unpack_rest(search, rec, dir, keep);
            return;
        }
    }
    unpacker_free(keep);
    delete rn;
}

static const char banner[] =
    "QVZ decompressor v1.02\n"
    "Copyright (C) 2026 the unqvz developers\n"
    "\n";

intptr_t unqvz_begin(int argc, char** argv, find_rec* rec, char dir[PATH_BUF])
{
    // The loop goes on whatever printing gives: a closed stdout stops no
    // entry from being written.
    plat_start(PLAT_PIPE_IGNORED);
    errormes_utf8(plat_utf8_locale() != 0);
    printf("%s", banner);

    // argc is 0 when the program is started with an empty argument vector.
    if (argc < 2) {
        printf("usage : unqvz [Drive:][Path]SourceFileName\n");
        plat_exit(0);
    }
    const char* arg = argv[1];
    if (strlen(arg) >= PATH_BUF)
        plat_exit(errormes(ERR_NO_FILE, nullptr));

    intptr_t search = plat_find_first(arg, rec);
    if (search == -1)
        plat_exit(errormes(ERR_NO_FILE, nullptr));

    // With only the directory part asked for, a path this short cannot fail.
    get_fname(arg, dir, nullptr, nullptr);
    return search;
}
