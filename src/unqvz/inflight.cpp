#include "unqvz/inflight.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/errormes.h"
#include "common/status.h"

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
