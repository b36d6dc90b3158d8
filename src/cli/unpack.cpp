#include "cli/unpack.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "cli/errormes.h"
#include "cli/status.h"
#include "codec/dec_stream.h"

namespace {

// Pieces of 1 MiB: one write of a GiB into the page cache takes several
// times longer than the same bytes in pieces, and far smaller ones cost
// calls.
constexpr size_t IN_PIECE = size_t(1) << 20;
constexpr size_t OUT_PIECE = size_t(1) << 20;
constexpr size_t OUT_CAP = DS_WINDOW + OUT_PIECE;
constexpr int OUT_BUFS = 4;   // one being decoded into, the rest queued

}  // namespace

// A worker's buffers, and its writer: while the decoder fills one output
// buffer, the writer thread writes the ones before it, so that decoding
// never waits on write().
struct unpack_worker {
    uint8_t* in;               // DS_IN_HEAD bytes, then IN_PIECE
    uint8_t* out[OUT_BUFS];    // OUT_CAP each

    std::thread writer;
    std::mutex mu;
    std::condition_variable cv;
    struct piece {
        int buf;
        size_t from, to;
    };
    piece queue[OUT_BUFS];     // pieces to write, in order
    unsigned head, tail;       // queue[head % OUT_BUFS] is the next
    bool busy[OUT_BUFS];       // being decoded into, or queued
    FILE* f;                   // the output, or null: pieces are dropped
    bool failed;               // a write failed: pieces are dropped
    bool stop;
};

static void write_piece(unpack_worker* w, const uint8_t* p, size_t n)
{
    if (w->f && !w->failed && fwrite(p, 1, n, w->f) != n)
        w->failed = true;
}

static void writer_loop(unpack_worker* w)
{
    std::unique_lock<std::mutex> lock(w->mu);
    for (;;) {
        w->cv.wait(lock, [w] { return w->stop || w->head != w->tail; });
        if (w->head == w->tail)
            return;
        unpack_worker::piece pc = w->queue[w->head % OUT_BUFS];
        lock.unlock();
        write_piece(w, w->out[pc.buf] + pc.from, pc.to - pc.from);
        lock.lock();
        w->busy[pc.buf] = false;
        w->head++;
        w->cv.notify_all();
    }
}

unpack_worker* unpack_worker_new()
{
    unpack_worker* w = new unpack_worker();
    w->in = static_cast<uint8_t*>(malloc(DS_IN_HEAD + IN_PIECE));
    bool ok = w->in != nullptr;
    for (uint8_t*& b : w->out) {
        b = static_cast<uint8_t*>(malloc(OUT_CAP));
        ok = ok && b;
    }
    if (!ok) {
        unpack_worker_free(w);
        return nullptr;
    }
    w->writer = std::thread(writer_loop, w);
    return w;
}

void unpack_worker_free(unpack_worker* w)
{
    if (!w)
        return;
    if (w->writer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(w->mu);
            w->stop = true;
        }
        w->cv.notify_all();
        w->writer.join();
    }
    free(w->in);
    for (uint8_t* b : w->out)
        free(b);
    delete w;
}

// The next free output buffer, waiting for the writer when all are queued.
static int take_buffer(unpack_worker* w)
{
    std::unique_lock<std::mutex> lock(w->mu);
    for (;;) {
        for (int k = 0; k < OUT_BUFS; k++)
            if (!w->busy[k]) {
                w->busy[k] = true;
                return k;
            }
        w->cv.wait(lock);
    }
}

static void queue_piece(unpack_worker* w, int buf, size_t from, size_t to)
{
    std::lock_guard<std::mutex> lock(w->mu);
    w->queue[w->tail % OUT_BUFS] = {buf, from, to};
    w->tail++;
    w->cv.notify_all();
}

// Waits until every queued piece is written; true when all went out.
static bool drain(unpack_worker* w)
{
    std::unique_lock<std::mutex> lock(w->mu);
    w->cv.wait(lock, [w] { return w->head == w->tail; });
    return !w->failed;
}

// Decodes the stream of a container whose header has been read from in,
// writing its output to f (or dropping it when f is null): the decoder's
// result, and *wrote false when a write failed. A big output goes through
// the writer thread; one that fits a buffer is written here.
static int32_t decode_to(unpack_worker* w, FILE* in, const qvz_header* h, FILE* f, bool* wrote)
{
    bool async = h->unpacked_size > OUT_PIECE;
    w->f = f;
    w->failed = false;
    int buf = take_buffer(w);
    dec_stream s;
    ds_init(&s, h->unpacked_size, w->out[buf], OUT_CAP);
    uint64_t left = h->packed_size;
    int32_t r;
    for (;;) {
        r = ds_run(&s);
        if (r == DS_NEED_INPUT) {
            // A short read ends the input: the decoder is told what arrived.
            size_t want = left < IN_PIECE ? size_t(left) : IN_PIECE;
            size_t got = want ? fread(w->in + DS_IN_HEAD, 1, want, in) : 0;
            left -= got;
            ds_input(&s, w->in + DS_IN_HEAD, got, left == 0 || got < want);
        } else if (r == DS_NEED_OUTPUT) {
            // Only an output larger than a buffer asks for another.
            queue_piece(w, buf, s.out_start, s.out_pos);
            int next = take_buffer(w);
            ds_output(&s, w->out[next], OUT_CAP);
            buf = next;
        } else {
            break;
        }
    }
    if (r == ST_OK && async) {
        queue_piece(w, buf, s.out_start, s.out_pos);
    } else {
        if (r == ST_OK)
            write_piece(w, w->out[buf] + s.out_start, s.out_pos - s.out_start);
        std::lock_guard<std::mutex> lock(w->mu);
        w->busy[buf] = false;
    }
    *wrote = drain(w);
    w->f = nullptr;
    return r;
}

void unpack_entry(unpack_worker* w, const char* dir, const char* name, unpack_result* r)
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
    uint8_t raw[QVZ_HEADER_SIZE];
    qvz_header h;
    if (fread(raw, QVZ_HEADER_SIZE, 1, in) != 1 || parse_header(raw, &h) != ST_OK) {
        fclose(in);
        r->inner = ERR_BAD_FILE;
        r->inner_label = name;
        r->code = ST_REPORTED;
        return;
    }
    // The whole-file design could not allocate a buffer of 0 bytes.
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
    int32_t dr = decode_to(w, in, &h, have_temp ? r->out.f : nullptr, &wrote);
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

// One entry after another on this thread: the driver as designed, for a
// search that may yield files created while it runs (Windows: an output or
// a temporary file could show up as a later entry).
void unpack_one_by_one(intptr_t search, find_rec* rec, const char* dir)
{
    unpack_worker* w = unpack_worker_new();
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
    unpack_worker_free(w);
}

constexpr unsigned MAX_WORKERS = 8;
constexpr unsigned MAX_AHEAD = 2 * MAX_WORKERS;   // entries in flight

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

void worker_loop(run* rn, unpack_worker* w)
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

    // Buffers come from this thread, before any worker runs.
    unpack_worker* ws[MAX_WORKERS] = {};
    unsigned have = 0;
    while (have < nw && (ws[have] = unpack_worker_new()) != nullptr)
        have++;
    if (have < 2) {
        unpack_worker_free(ws[0]);
        unpack_one_by_one(search, rec, dir);
        return;
    }

    run* rn = new run();
    rn->dir = dir;
    std::thread threads[MAX_WORKERS];
    for (unsigned k = 0; k < have; k++)
        threads[k] = std::thread(worker_loop, rn, ws[k]);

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
        unpack_worker_free(ws[k]);
    }
    delete rn;
}
