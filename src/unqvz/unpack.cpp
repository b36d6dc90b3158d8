#include "unqvz/unpack.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/errormes.h"
#include "common/status.h"

void unpack_entry(unpacker* w, const char* dir, const char* name, unpack_result* r)
{
    r->inner = ST_OK;
    r->inner_label = nullptr;
    r->code = ST_OK;
    r->have_out = false;

    // The steps and codes of decode_qvz, in its order.
    int32_t st = get_fname(name, nullptr, r->out_name, nullptr);
    if (st != ST_OK) {
        r->inner = st;
        r->inner_label = "get_fname";
        r->code = ST_REPORTED;
        return;
    }
    char path[PATH_BUF];
    size_t dlen = strlen(dir);
    size_t nlen = strlen(name);
    if (dlen + nlen >= PATH_BUF) {
        r->code = ERR_PATH_LONG;
        return;
    }
    memcpy(path, dir, dlen);
    memcpy(path + dlen, name, nlen + 1);

    FILE* in = plat_open_read(path);
    if (!in) {
        r->code = ERR_READ;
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
    char base[NAME_BUF];
    memcpy(base, r->out_name, strlen(r->out_name) + 1);
    output_name(base, h.ext, r->out_name);

    // Without a temporary file the stream is still decoded to the end: a
    // stream that fails reports the decoder's code, not -602.
    // A name the unpacker cannot create ("..") fails as its rename would.
    bool have_temp = plat_name_ok(r->out_name) == 0 && plat_temp_open(&r->out, "", 0666) == 0;
    bool wrote = true;
    int32_t dr = unpacker_run(w, in, &h, have_temp ? r->out.f : nullptr, &wrote);
    fclose(in);
    if (dr != ST_OK || !have_temp || !wrote) {
        if (have_temp)
            plat_temp_drop(&r->out);
        if (dr != ST_OK) {
            r->inner = dr;
            r->inner_label = "dec_qvzlz";
            r->code = ST_REPORTED;
        } else {
            r->code = ERR_WRITE;
        }
        return;
    }
    r->have_out = true;
}

int32_t unpack_report(unpack_result* r)
{
    if (r->inner != ST_OK)
        errormes(r->inner, r->inner_label);
    int32_t code = r->code;
    if (r->have_out) {
        r->have_out = false;
        if (plat_temp_commit(&r->out, r->out_name, COMMIT_OVERWRITE) != 0)
            code = ERR_WRITE;
    }
    return errormes(code, "decode_qvz");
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

// One entry after another on this thread: the plain driver, for a
// search that may yield files created while it runs (Windows: an output or
// a temporary file could show up as a later entry).
void unpack_one_by_one(intptr_t search, find_rec* rec, const char* dir)
{
    unpacker* w = unpacker_new();
    do {
        const char* name = plat_find_name(rec);
        unpack_result r;
        int32_t verdict;
        if (w) {
            unpack_entry(w, dir, name, &r);
            verdict = unpack_report(&r);
        } else {
            verdict = errormes(ERR_NO_MEM, "decode_qvz");
        }
        result_line(verdict, name);
    } while (plat_find_next(search, rec) == 0);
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
    job jobs[MAX_AHEAD];
    unsigned first, end;         // jobs[first % MAX_AHEAD] is the oldest
    unsigned next_todo;          // the next job a worker takes ..
    unsigned ready;              // .. while it is below this one
    std::mutex mu;
    std::condition_variable work;   // a job to take, or stop
    std::condition_variable done;   // a job done
    bool stop;
};

void worker_loop(run* rn, unpacker* w)
{
    std::unique_lock<std::mutex> lock(rn->mu);
    for (;;) {
        rn->work.wait(lock, [rn] { return rn->stop || rn->next_todo != rn->ready; });
        if (rn->next_todo == rn->ready)
            return;
        job* j = &rn->jobs[rn->next_todo++ % MAX_AHEAD];
        lock.unlock();
        unpack_entry(w, rn->dir, j->name, &j->r);
        lock.lock();
        j->done = true;
        rn->done.notify_one();   // only the driver waits there
    }
}

// Whether an entry may read what an earlier one in flight writes: its
// source, in the current directory, has that output's name (base name, a
// dot, an extension not yet read), or the source is a link that may lead
// anywhere. When in doubt the entry waits for every earlier rename.
bool may_read_earlier_output(const run* rn, bool dir_is_cwd, const char* name)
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
    for (unsigned k = rn->first; k != rn->end; k++) {
        const job& j = rn->jobs[k % MAX_AHEAD];
        size_t blen = strlen(j.base);
        if (!j.no_base && strncmp(name, j.base, blen) == 0 && name[blen] == '.')
            return true;
    }
    return false;
}

}  // namespace

void unpack_all(intptr_t search, find_rec* rec, const char* dir)
{
    unsigned cores = plat_cpu_count();
    unsigned nw = cores < MAX_WORKERS ? cores : MAX_WORKERS;
    if (!plat_search_fixed() || nw < 2) {
        unpack_one_by_one(search, rec, dir);
        return;
    }

    run* rn = new run();
    rn->dir = dir;
    // Workers are added while entries wait for one, up to nw: one entry
    // alone gets one worker's buffers. They are made on this thread.
    unpacker* ws[MAX_WORKERS] = {};
    std::thread threads[MAX_WORKERS];
    unsigned have = 0;
    auto add_worker = [&] {
        if (have < nw && (ws[have] = unpacker_new()) != nullptr) {
            threads[have] = std::thread(worker_loop, rn, ws[have]);
            have++;
        }
    };
    add_worker();
    if (have == 0) {
        delete rn;
        unpack_one_by_one(search, rec, dir);
        return;
    }

    // Outputs go to the current directory; in doubt, the entries' one.
    bool dir_is_cwd = !dir[0] || plat_same_file(dir, ".") || !plat_exists(dir);
    bool more = true;     // rec holds an entry not yet taken
    bool held = false;    // the newest job waits for every earlier rename
    for (;;) {
        std::unique_lock<std::mutex> lock(rn->mu);
        while (more && !held && rn->end - rn->first < MAX_AHEAD) {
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
        result_line(unpack_report(&j->r), j->name);
        lock.lock();
        rn->first++;
    }
    {
        std::lock_guard<std::mutex> lock(rn->mu);
        rn->stop = true;
    }
    rn->work.notify_all();
    for (unsigned k = 0; k < have; k++) {
        threads[k].join();
        unpacker_free(ws[k]);
    }
    delete rn;
}

static const char banner[] =
    "QVZ decompressor v1.02\n"
    "Copyright (C) 2026 the unqvz developers\n"
    "\n";

intptr_t unqvz_begin(int argc, char** argv, find_rec* rec, char dir[PATH_BUF])
{
    plat_start();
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
