#include "packer/packrun.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/status.h"
#include "codec/enc_qvzlz.h"
#include "codec/enc_verify.h"
#include "packer/restore.h"

namespace {

// The inputs in memory at once, besides one larger FILE alone: a run over
// many small files keeps every thread busy without holding many large ones.
constexpr uint64_t INPUT_BUDGET = uint64_t(256) << 20;
// FILEs in flight at most, each with its temporary file open.
constexpr size_t MAX_FLIGHT = 64;

struct segment {
    uint8_t* buf;   // the stream, and one byte more for verify_segment
    size_t len;
    int32_t st;
    bool done;
};

struct file_job;

enum task_kind { T_READ, T_CHUNK, T_AGAIN, T_SEGMENT };

// A task sits in the run's queue by its own link: queueing allocates
// nothing, so no shortage can stop a job half way.
struct task {
    task* next;
    file_job* f;
    task_kind kind;
    size_t seg;
};

// One FILE in flight. Its result is the first failure in the order one
// thread meets them: reading, names, the temporary file, the stream, the
// writing; the later steps run ahead while the earlier ones finish.
struct file_job {
    int k;
    const char* file;
    pack_info info;
    int32_t st_read, st_plan, st_temp, st_enc, st_write;
    uint64_t size;              // as stat gave it, for the budget

    FILE* in;                   // FILE, read in pieces
    plat_stat was;              // as it was when opened
    bool held;                  // the input was in memory: rj->held
    uint8_t* src;               // the input read, n bytes (null when held)
    const uint8_t* data;        // the input: src or rj->held
    size_t n;
    size_t nchunk;              // pieces read, one per ENC_SEGMENT
    size_t nseg;                // segments, or 1 with exact
    pack_out o;
    bool have_temp;             // o holds the complete container once finished

    // One allocation: the segments, a task per piece (read, then read
    // again) and per segment, and which pieces are in.
    void* mem;
    segment* segs;
    task* chunk_tasks;
    task* seg_tasks;
    uint8_t* chunk_in;
    task read_task;

    // Under the run's lock:
    size_t pieces_done;         // pieces read, then read again
    size_t avail;               // segments whose input has been read
    size_t dispatched;          // handed to the workers
    size_t written;             // written out, in order
    bool writing;               // a worker is writing
    bool read_done;
    bool failed;                // no more segments to make
    unsigned busy;              // tasks of this job running
    bool finished;              // its result is ready
    uint64_t stream_len;
};

struct run {
    const pack_run_job* rj;
    std::mutex mu;
    std::condition_variable work;   // a task, or stop
    std::condition_variable done;   // a job finished
    task* head;                     // the queue
    task* tail;
    bool stop;
    size_t window;                  // segments of a job not yet written
    std::atomic<uint64_t> progress;
    uint64_t total;                 // the input bytes of the whole run
};

void push(run* r, task* t)
{
    t->next = nullptr;
    if (r->tail)
        r->tail->next = t;
    else
        r->head = t;
    r->tail = t;
}

task* pop(run* r)
{
    task* t = r->head;
    if (t) {
        r->head = t->next;
        if (!r->head)
            r->tail = nullptr;
    }
    return t;
}

int32_t first_failure(const file_job* f)
{
    for (int32_t st : {f->st_read, f->st_plan, f->st_temp, f->st_enc, f->st_write})
        if (st != ST_OK)
            return st;
    return ST_OK;
}

// Segments whose input is read go to the workers, as far as the window
// allows. Under the lock.
void dispatch(run* r, file_job* f)
{
    while (!f->failed && f->dispatched < f->avail && f->dispatched - f->written < r->window) {
        size_t k = f->dispatched++;
        task* t = &f->seg_tasks[k];
        *t = {nullptr, f, T_SEGMENT, k};
        push(r, t);
        f->busy++;
        r->work.notify_one();
    }
}

// The container's header, now that the stream's length is known, and every
// byte flushed, so that the commit in the FILEs' order only renames; or
// the temporary file removed.
void finish(run* r, file_job* f)
{
    const pack_job* job = &r->rj->job;
    uint64_t most = r->rj->max_stream ? r->rj->max_stream : QVZ_MAX_SIZE;
    if (first_failure(f) == ST_OK && f->stream_len > most)
        f->st_enc = PK_STREAM_LARGE;
    uint8_t head[QVZ_HEADER_SIZE];
    write_header(head, f->info.ext, uint32_t(f->stream_len), uint32_t(f->n));
    f->info.out_size = QVZ_HEADER_SIZE + f->stream_len;
    bool ok = first_failure(f) == ST_OK;
    if (job->to) {
        // The header comes first, so standard output gets the stream only
        // now; on a failure nothing goes out.
        if (ok)
            f->st_write = write_stream(job->to, head, sizeof head, &f->info.err);
        for (size_t k = 0; k < f->nseg; k++)
            if (ok && f->st_write == ST_OK)
                f->st_write = write_stream(job->to, f->segs[k].buf, f->segs[k].len, &f->info.err);
    } else if (f->have_temp) {
        FILE* t = f->o.t.f;
        if (ok && (fseek(t, 0, SEEK_SET) != 0 || fwrite(head, 1, sizeof head, t) != sizeof head ||
                   fflush(t) != 0 || ferror(t))) {
            f->info.err = errno ? errno : EIO;
            f->st_write = PK_WRITE;
            ok = false;
        }
        // FILE's owner, group and times, as gzip keeps them, once every
        // byte is in (till then the file is the user's alone); where they
        // cannot be given the container is whole all the same.
        if (ok && !f->held) {
            plat_temp_owner(&f->o.t, &f->was);
            plat_temp_times(&f->o.t, &f->was);
        }
        if (!ok) {
            out_abort(&f->o);
            f->have_temp = false;
        }
    }
    for (size_t k = 0; k < f->nseg; k++)
        free(f->segs[k].buf);   // kept for standard output, or made after a failure
    // The input is let go at once, but with --rm, where the container is
    // read back against it after its commit.
    if (f->src && !r->rj->check) {
        plat_big_free(f->src, f->n + 1);
        f->src = nullptr;
        f->data = nullptr;
    }
}

// Called by the last task of a job to end, under the lock.
void maybe_finish(run* r, file_job* f, std::unique_lock<std::mutex>& lock)
{
    bool all_written = f->written == f->nseg;
    if (!f->read_done || f->busy != 0 || f->writing || (!all_written && !f->failed) ||
        f->finished)
        return;
    f->busy++;   // no one else finishes it
    lock.unlock();
    finish(r, f);
    lock.lock();
    f->busy--;
    f->finished = true;
    r->done.notify_all();
}

void fail(file_job* f, int32_t* which, int32_t st)
{
    if (*which == ST_OK)
        *which = st;
    f->failed = true;
}

// Writes the segments that are done, in order, by whichever worker finds
// the next one ready. Under the lock on entry and exit.
void write_ready(run* r, file_job* f, std::unique_lock<std::mutex>& lock)
{
    if (f->writing)
        return;
    f->writing = true;
    while (f->written < f->nseg && f->segs[f->written].done) {
        segment& s = f->segs[f->written];
        if (s.st != ST_OK)
            fail(f, &f->st_enc, s.st);
        bool keep = r->rj->job.to != nullptr;   // written at the end
        bool ok = !f->failed && f->st_write == ST_OK;
        lock.unlock();
        if (ok && !keep && fwrite(s.buf, 1, s.len, f->o.t.f) != s.len) {
            lock.lock();
            f->info.err = errno;
            fail(f, &f->st_write, PK_WRITE);
            lock.unlock();
        }
        if (!keep || !ok) {
            free(s.buf);
            s.buf = nullptr;
        }
        lock.lock();
        f->stream_len += s.len;
        f->written++;
        if (f->failed)
            break;
    }
    f->writing = false;
    dispatch(r, f);
}

struct seg_progress {
    run* r;
    size_t seen;
};

void on_progress(void* ctx, size_t done)
{
    seg_progress* p = static_cast<seg_progress*>(ctx);
    p->r->progress += done - p->seen;
    p->seen = done;
}

void make_segment(run* r, file_job* f, size_t k, uint8_t* work)
{
    const pack_run_job* rj = r->rj;
    segment s = {nullptr, 0, ST_OK, false};
    size_t at, end;
    if (rj->exact) {
        at = 0;
        end = f->n;
    } else {
        at = k * ENC_SEGMENT;
        end = f->n - at < ENC_SEGMENT ? f->n : at + ENC_SEGMENT;
    }
    size_t cap = rj->exact ? enc_qvzlz_bound(f->n) : enc_qvzlz_segment_bound(f->n, at);
    // The heap's own reuse is the fastest here: a pool of fresh blocks
    // costs page faults that threads take the address space's lock for.
    s.buf = static_cast<uint8_t*>(malloc(cap + 1));
    seg_progress sp = {r, 0};
    enc_progress ep = {on_progress, &sp};
    if (!s.buf) {
        s.st = ERR_NO_MEM;
    } else {
        int32_t e = enc_checked(f->data, f->n, at, rj->exact, rj->job.level, s.buf, cap, &s.len,
                                work, &ep);
        s.st = e == ST_OK || e == ERR_NO_MEM ? e : e == QVZ_ERR_INTERNAL ? int32_t(PK_VERIFY)
                                                                     : int32_t(PK_ENCODE);
    }
    r->progress += (end - at) - sp.seen;
    if (s.st != ST_OK) {
        free(s.buf);
        s.buf = nullptr;
        s.len = 0;
    }
    std::unique_lock<std::mutex> lock(r->mu);
    f->segs[k] = s;
    f->segs[k].done = true;
    write_ready(r, f, lock);
    f->busy--;
    maybe_finish(r, f, lock);
}

// The read is done, and with it the checks that FILE did not change: the
// single stream of --exact can go, or the job ends. Under the lock.
void read_over(run* r, file_job* f, std::unique_lock<std::mutex>& lock)
{
    lock.unlock();
    fclose(f->in);
    f->in = nullptr;
    lock.lock();
    if (f->st_read != ST_OK) {
        f->failed = true;
    } else if (r->rj->exact && !f->failed) {
        f->avail = 1;
        dispatch(r, f);
    }
    f->read_done = true;
}

// FILE's pieces are read on the workers at once, each at its offset; a
// segment goes to the workers once its piece and the one before (its
// window) are in. When all are in, each is read a second time and
// compared, and last the size and times: a file that changes while it is
// read is refused.
void read_piece(run* r, file_job* f, size_t c, bool again, uint8_t* work)
{
    size_t at = c * ENC_SEGMENT;
    size_t len = f->n - at < ENC_SEGMENT ? f->n - at : ENC_SEGMENT;
    size_t got = 0;
    int err = 0;
    bool ok;
    if (again) {
        ok = pack_same_at(f->in, f->src + at, len, at, work, VERIFY_WORK);
    } else {
        ok = plat_pread(f->in, f->src + at, len, at, &got) == 0;
        err = ok ? 0 : errno;
        ok = ok && got == len;
    }
    std::unique_lock<std::mutex> lock(r->mu);
    if (!ok && f->st_read == ST_OK) {
        f->st_read = err ? int32_t(PK_READ) : int32_t(PK_CHANGED);
        f->info.err = err;
        f->failed = true;
    }
    if (!again) {
        f->chunk_in[c] = 1;
        while (!r->rj->exact && f->avail < f->nseg && f->chunk_in[f->avail] &&
               (f->avail == 0 || f->chunk_in[f->avail - 1]))
            f->avail++;
        dispatch(r, f);
    }
    if (++f->pieces_done == f->nchunk) {
        if (!again && f->st_read == ST_OK) {
            // Every piece is in: read each once more.
            f->pieces_done = 0;
            for (size_t k = 0; k < f->nchunk; k++) {
                f->chunk_tasks[k] = {nullptr, f, T_AGAIN, k};
                push(r, &f->chunk_tasks[k]);
                f->busy++;
            }
            r->work.notify_all();
        } else {
            if (f->st_read == ST_OK) {
                lock.unlock();
                int32_t st = pack_read_final(f->in, &f->was, &f->info.err);
                lock.lock();
                f->st_read = st;
            }
            read_over(r, f, lock);
        }
    }
    f->busy--;
    maybe_finish(r, f, lock);
}

// The job's own arrays, in one block: 0 or ERR_NO_MEM.
int32_t job_arrays(file_job* f)
{
    size_t seg_bytes = f->nseg * sizeof(segment);
    size_t task_bytes = (f->nchunk + f->nseg) * sizeof(task);
    f->mem = calloc(1, seg_bytes + task_bytes + f->nchunk + 1);
    if (!f->mem)
        return ERR_NO_MEM;
    uint8_t* p = static_cast<uint8_t*>(f->mem);
    f->segs = reinterpret_cast<segment*>(p);
    f->chunk_tasks = reinterpret_cast<task*>(p + seg_bytes);
    f->seg_tasks = f->chunk_tasks + f->nchunk;
    f->chunk_in = p + seg_bytes + task_bytes;
    return ST_OK;
}

// Opens FILE; the names and the temporary file come first, so that the
// encoding overlaps the read. An input held in memory is all in at once.
void read_file(run* r, file_job* f)
{
    const pack_run_job* rj = r->rj;
    const pack_job* job = &rj->job;
    if (f->held) {
        f->was = {};
        f->was.size = rj->held_len;
        f->was.mode = 0666;   // as a new file gets, less the umask
        f->st_read = rj->held_len ? int32_t(ST_OK) : int32_t(PK_EMPTY);
    } else {
        f->st_read = pack_open(f->file, job->force, job->to, &f->in, &f->was, &f->info.err);
    }
    if (f->st_read == ST_OK) {
        f->n = size_t(f->was.size);
        f->info.in_size = f->was.size;
        f->info.mode = f->was.mode;
        f->nchunk = f->held ? 0 : (f->n + ENC_SEGMENT - 1) / ENC_SEGMENT;
        f->nseg = rj->exact ? 1 : (f->n + ENC_SEGMENT - 1) / ENC_SEGMENT;
        // One byte more, so that an empty file needs no special case.
        if (!f->held)
            f->src = static_cast<uint8_t*>(plat_big_alloc(f->n + 1));
        f->data = f->held ? rj->held : f->src;
        if (!f->data || job_arrays(f) != ST_OK) {
            f->st_read = ERR_NO_MEM;
            f->info.err = ENOMEM;
            if (f->in)
                fclose(f->in);
            f->in = nullptr;
            f->nseg = 0;
        }
    }
    if (f->st_read != ST_OK) {
        std::unique_lock<std::mutex> lock(r->mu);
        f->failed = true;
        f->read_done = true;
        f->busy--;
        maybe_finish(r, f, lock);
        return;
    }
    f->st_plan = pack_plan(f->held ? nullptr : f->file, job, plat_path_rules(), &f->info);
    if (f->st_plan == ST_OK && !job->to) {
        f->st_temp = out_begin(&f->o, f->info.out, plat_path_rules(), f->was.mode, !f->held,
                               &f->info.err);
        f->have_temp = f->st_temp == ST_OK;
    }
    // The header's place, written over once the stream's length is known.
    uint8_t zero[QVZ_HEADER_SIZE] = {};
    if (f->have_temp && fwrite(zero, 1, sizeof zero, f->o.t.f) != sizeof zero) {
        f->info.err = errno;
        f->st_write = PK_WRITE;
    }
    std::unique_lock<std::mutex> lock(r->mu);
    f->failed = first_failure(f) != ST_OK;
    if (f->held) {
        f->read_done = true;
        f->avail = f->nseg;
        dispatch(r, f);
    } else if (f->nchunk == 0) {
        lock.unlock();
        int32_t st = pack_read_final(f->in, &f->was, &f->info.err);
        lock.lock();
        f->st_read = st;
        read_over(r, f, lock);
    }
    for (size_t c = 0; c < f->nchunk; c++) {
        f->chunk_tasks[c] = {nullptr, f, T_CHUNK, c};
        push(r, &f->chunk_tasks[c]);
        f->busy++;
    }
    r->work.notify_all();
    f->busy--;
    maybe_finish(r, f, lock);
}

void run_task(run* r, task* t, uint8_t* work)
{
    if (t->kind == T_READ)
        read_file(r, t->f);
    else if (t->kind == T_CHUNK || t->kind == T_AGAIN)
        read_piece(r, t->f, t->seg, t->kind == T_AGAIN, work);
    else
        make_segment(r, t->f, t->seg, work);
}

struct worker {
    run* r;
    uint8_t* work;   // room to decode in, VERIFY_WORK bytes
    plat_thread t;
};

void worker_loop(void* arg)
{
    worker* w = static_cast<worker*>(arg);
    run* r = w->r;
    std::unique_lock<std::mutex> lock(r->mu);
    for (;;) {
        r->work.wait(lock, [r] { return r->stop || r->head; });
        task* t = pop(r);
        if (!t)
            return;
        lock.unlock();
        run_task(r, t, w->work);
        lock.lock();
    }
}

// A failure that came from a shortage: with other FILEs holding memory,
// descriptors or space, the same FILE alone might succeed.
bool short_of(int32_t st, const pack_info* info)
{
    switch (st) {
    case ERR_NO_MEM:
        return true;
    case PK_OPEN:
    case PK_READ:
    case PK_TEMP:
    case PK_WRITE:
    case PK_RENAME:
        return plat_short_of(info->err) != 0;
    default:
        return false;
    }
}

struct claim {
    out_place at;
    int k;
};

int by_place(const void* pa, const void* pb)
{
    const claim* a = static_cast<const claim*>(pa);
    const claim* b = static_cast<const claim*>(pb);
    if (a->at.dir.a != b->at.dir.a)
        return a->at.dir.a < b->at.dir.a ? -1 : 1;
    if (a->at.dir.b != b->at.dir.b)
        return a->at.dir.b < b->at.dir.b ? -1 : 1;
    int c = strcmp(a->at.name, b->at.name);
    return c ? c : a->k - b->k;
}

file_job* new_job(int k, const char* file, bool held, uint64_t size, const char* claimed_by)
{
    file_job* f = new (std::nothrow) file_job();
    if (!f)
        return nullptr;
    f->k = k;
    f->file = file;
    f->held = held;
    f->size = size;
    f->info.claimed_by = claimed_by;
    f->busy = 1;
    f->read_task = {nullptr, f, T_READ, 0};
    return f;
}

void free_job(file_job* f)
{
    if (f->src)
        plat_big_free(f->src, f->n + 1);
    free(f->mem);
    delete f;
}

// Waits under the lock until f is finished; with no worker, this thread
// does the tasks meanwhile (and shows the progress between them).
void wait_for(run* r, file_job* f, uint8_t* own_work, std::unique_lock<std::mutex>& lock)
{
    const pack_run_job* rj = r->rj;
    while (!f->finished) {
        task* t = own_work ? pop(r) : nullptr;
        if (t) {
            lock.unlock();
            run_task(r, t, own_work);
            lock.lock();
        }
        if (rj->progress) {
            lock.unlock();
            rj->progress(rj->ctx, f->file, r->progress, r->total);
            lock.lock();
        }
        if (!t && !f->finished)
            r->done.wait_for(lock, std::chrono::milliseconds(200));
    }
}


// The run itself, with its arrays made: claimed[k] and sizes[k] for each
// FILE, flight a ring of MAX_FLIGHT. 0, or ERR_NO_MEM when not even this
// thread has room to decode in.
int32_t run_files(run* r, worker* ws, char** files, int nfiles, const int* claimed,
                  uint64_t* sizes, file_job** flight,
                  void (*report)(void* ctx, int k, int32_t st, const pack_info* info), void* ctx)
{
    const pack_run_job* rj = r->rj;
    r->window = 2 * size_t(rj->threads);
    // As many workers as can be started, each with its room to decode in, made
    // here before any of them runs. With none, this thread does the tasks.
    unsigned have = 0;
    for (; have < rj->threads; have++) {
        worker* w = &ws[have];
        w->r = r;
        w->work = static_cast<uint8_t*>(malloc(VERIFY_WORK));
        if (!w->work || plat_thread_start(&w->t, worker_loop, w) != 0) {
            free(w->work);
            break;
        }
    }
    uint8_t* own_work = have ? nullptr : static_cast<uint8_t*>(malloc(VERIFY_WORK));
    if (!have && !own_work)
        return ERR_NO_MEM;

    uint64_t total = 0;
    for (int k = 0; k < nfiles; k++) {
        bool held = rj->held_file && files[k] == rj->held_file;
        sizes[size_t(k)] = held ? rj->held_len : plat_size_of(files[k]);
        total += sizes[size_t(k)];
    }
    r->total = total;
    // Each FILE in flight holds its source and its temporary file open.
    unsigned open_max = plat_open_max();
    size_t most = 2 * size_t(rj->threads) < MAX_FLIGHT ? 2 * size_t(rj->threads) : MAX_FLIGHT;
    size_t by_fds = open_max > 16 ? (open_max - 16) / 2 : 1;
    most = most < by_fds ? most : by_fds > 0 ? by_fds : 1;

    size_t nflight = 0, front = 0;   // flight[front .. front + nflight) in a ring
    uint64_t in_flight = 0, reported = 0;
    bool alone = false;   // after a shortage: one FILE at a time, as final
    int next = 0;
    std::unique_lock<std::mutex> lock(r->mu);
    while (next < nfiles || nflight) {
        // Admit the FILEs that fit, in order. A link may lead to an earlier
        // FILE's container, so it starts once every earlier one is in place.
        while (next < nfiles && nflight < (alone ? 1 : most) &&
               (nflight == 0 || (in_flight + sizes[size_t(next)] <= INPUT_BUDGET &&
                                 files[next] != rj->held_file && !plat_is_link(files[next])))) {
            int c = claimed[size_t(next)];
            bool held = rj->held_file && files[next] == rj->held_file;
            file_job* f = new_job(next, files[next], held, sizes[size_t(next)],
                                  c >= 0 ? files[c] : nullptr);
            if (!f && nflight)
                break;   // memory comes back as the FILEs in flight end
            if (!f) {
                pack_info none = {};
                none.err = ENOMEM;
                lock.unlock();
                report(ctx, next, ERR_NO_MEM, &none);
                lock.lock();
                next++;
                continue;
            }
            in_flight += f->size;
            flight[(front + nflight++) % MAX_FLIGHT] = f;
            push(r, &f->read_task);
            r->work.notify_one();
            next++;
        }
        if (!nflight)
            continue;
        file_job* f = flight[front];
        wait_for(r, f, own_work, lock);
        lock.unlock();
        // The commit, in the FILEs' order: a later FILE's output never
        // takes the space or the name an earlier one would have had.
        if (f->have_temp) {
            f->have_temp = false;
            if (first_failure(f) == ST_OK)
                f->st_write = out_finish(&f->o, f->info.out, rj->job.force, &f->info.err);
            else
                out_abort(&f->o);
        }
        int32_t st = first_failure(f);
        lock.lock();
        if (!alone && short_of(st, &f->info)) {
            // The FILEs in flight beside it are let finish and dropped, and
            // from this one on each runs alone, one segment at a time: that
            // result is final. The streams are the same bytes.
            alone = true;
            r->window = 1;
            next = f->k;   // f is dropped with the rest
            for (size_t k = 0; k < nflight; k++)
                flight[(front + k) % MAX_FLIGHT]->failed = true;   // no more segments
            for (size_t k = 0; k < nflight; k++) {
                file_job* g = flight[(front + k) % MAX_FLIGHT];
                wait_for(r, g, own_work, lock);
                if (g->have_temp)
                    out_abort(&g->o);
                free_job(g);
            }
            nflight = 0;
            in_flight = 0;
            r->progress = reported;
            continue;
        }
        front = (front + 1) % MAX_FLIGHT;
        nflight--;
        in_flight -= f->size;
        reported += f->size;
        lock.unlock();
        if (st == ST_OK && rj->check && !f->held && !f->info.no_ext) {
            st = check_container(rj->check, f->info.out, f->data, f->n, &f->info.err);
            if (st == ST_OK)
                st = remove_input(f->file, &f->was, &f->info.err);
        }
        report(ctx, f->k, st, &f->info);
        free_job(f);
        lock.lock();
    }
    r->stop = true;
    r->work.notify_all();
    lock.unlock();
    for (unsigned k = 0; k < have; k++) {
        plat_thread_join(&ws[k].t);
        free(ws[k].work);
    }
    free(own_work);
    if (rj->progress)
        rj->progress(rj->ctx, "", total, total);
    return ST_OK;
}

}  // namespace

int32_t pack_claims(char** files, int nfiles, const pack_job* job, int* claimed)
{
    for (int k = 0; k < nfiles; k++)
        claimed[k] = -1;
    if (nfiles < 2 || job->to || job->out)
        return ST_OK;   // one FILE, or one output for all: nothing to share
    claim* all = static_cast<claim*>(malloc(size_t(nfiles) * sizeof(claim)));
    if (!all)
        return ERR_NO_MEM;
    for (int k = 0; k < nfiles; k++) {
        char out[PACK_PATH_BUF];
        if (pack_out_name(files[k], job->dir, plat_path_rules(), out, sizeof out) != ST_OK)
            snprintf(out, sizeof out, "%s", files[k]);   // refused for its length
        // How the directory compares names: one of its entries tells,
        // or the directory's own name in its parent (a folding guess
        // claims more, never less).
        place_of(out, job->dir ? job->dir : files[k], &all[k].at);
        all[k].k = k;
    }
    qsort(all, size_t(nfiles), sizeof(claim), by_place);
    for (int k = 1; k < nfiles; k++)
        if (same_place(&all[k - 1].at, &all[k].at)) {
            int first = claimed[all[k - 1].k];
            claimed[all[k].k] = first >= 0 ? first : all[k - 1].k;
        }
    free(all);
    return ST_OK;
}

int32_t pack_run(char** files, int nfiles, const pack_run_job* rj,
                 void (*report)(void* ctx, int k, int32_t st, const pack_info* info), void* ctx)
{
    size_t n = size_t(nfiles > 0 ? nfiles : 1);
    int* claimed = static_cast<int*>(malloc(sizeof(int) * n));
    uint64_t* sizes = static_cast<uint64_t*>(malloc(sizeof(uint64_t) * n));
    file_job** flight = static_cast<file_job**>(malloc(sizeof(file_job*) * MAX_FLIGHT));
    run* r = new (std::nothrow) run();
    worker* ws = static_cast<worker*>(calloc(rj->threads, sizeof(worker)));
    int32_t st = claimed && sizes && flight && r && ws ? pack_claims(files, nfiles, &rj->job, claimed)
                                                     : int32_t(ERR_NO_MEM);
    if (st == ST_OK) {
        r->rj = rj;
        st = run_files(r, ws, files, nfiles, claimed, sizes, flight, report, ctx);
    }
    free(claimed);
    free(sizes);
    free(flight);
    delete r;
    free(ws);
    return st;
}
