#include "qvz/packrun.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/status.h"
#include "codec/enc_qvzlz.h"

namespace {

// The inputs in memory at once, besides one larger FILE alone: a run over
// many small files keeps every thread busy without holding many large ones.
constexpr uint64_t INPUT_BUDGET = uint64_t(256) << 20;
// FILEs in flight at most, each with its temporary file open.
constexpr size_t MAX_FLIGHT = 64;

struct segment {
    uint8_t* buf = nullptr;   // the stream, and one byte more for verify_segment
    size_t len = 0;
    int32_t st = ST_OK;
    bool done = false;
};

// One FILE in flight. Its result is the first failure in the order one
// thread meets them: reading, names, the temporary file, the stream, the
// writing; the later steps run ahead while the earlier ones finish.
struct file_job {
    int k = 0;
    const char* file = nullptr;
    pack_info info = {};
    int32_t st_read = ST_OK, st_plan = ST_OK, st_temp = ST_OK, st_enc = ST_OK,
            st_write = ST_OK;
    uint64_t size = 0;          // as stat gave it, for the budget

    FILE* in = nullptr;         // FILE, read in pieces
    plat_stat was = {};         // as it was when opened
    uint8_t* src = nullptr;     // the input, n bytes
    size_t n = 0;
    size_t nchunk = 0;          // pieces read, one per ENC_SEGMENT
    size_t nseg = 0;            // segments, or 1 with exact
    pack_out o = {};
    bool have_temp = false;

    // Under the run's lock:
    std::vector<segment> segs;
    std::vector<uint8_t> chunk_in;   // the pieces read so far
    size_t pieces_done = 0;     // pieces read, then read again
    size_t avail = 0;           // segments whose input has been read
    size_t dispatched = 0;      // handed to the workers
    size_t written = 0;         // written out, in order
    bool writing = false;       // a worker is writing
    bool read_done = false;
    bool failed = false;        // no more segments to make
    unsigned busy = 0;          // tasks of this job running
    bool finished = false;      // its result is ready
    uint64_t stream_len = 0;
};

enum task_kind { T_READ, T_CHUNK, T_AGAIN, T_SEGMENT };

struct task {
    file_job* f;
    task_kind kind;
    size_t seg;
};

struct run {
    const pack_run_job* rj;
    std::mutex mu;
    std::condition_variable work;   // a task, or stop
    std::condition_variable done;   // a job finished
    std::deque<task> queue;
    bool stop = false;
    size_t window = 0;              // segments of a job not yet written
    std::atomic<uint64_t> progress{0};
};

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
        r->queue.push_back({f, T_SEGMENT, f->dispatched++});
        f->busy++;
        r->work.notify_one();
    }
}

// The container's header, now that the stream's length is known, and the
// commit; or the temporary file removed.
void finish(run* r, file_job* f)
{
    const pack_job* job = &r->rj->job;
    if (first_failure(f) == ST_OK && f->stream_len > QVZ_MAX_SIZE)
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
        for (segment& s : f->segs)
            if (ok && f->st_write == ST_OK)
                f->st_write = write_stream(job->to, s.buf, s.len, &f->info.err);
    } else if (f->have_temp) {
        FILE* t = f->o.t.f;
        if (ok && (fseek(t, 0, SEEK_SET) != 0 || fwrite(head, 1, sizeof head, t) != sizeof head)) {
            f->info.err = errno;
            f->st_write = PK_WRITE;
            ok = false;
        }
        if (ok)
            f->st_write = out_finish(&f->o, f->info.out, job->force, &f->info.err);
        else
            out_abort(&f->o);
    }
    for (segment& s : f->segs)
        free(s.buf);   // kept for standard output, or made after a failure
    plat_big_free(f->src, f->n + 1);
    f->src = nullptr;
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
    segment s;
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
        int32_t e = rj->exact
                        ? enc_qvzlz(f->src, f->n, rj->job.level, s.buf, cap, &s.len, &ep)
                        : enc_qvzlz_segment(f->src, f->n, at, rj->job.level, s.buf, cap, &s.len,
                                            &ep);
        if (e == ERR_NO_MEM)
            s.st = ERR_NO_MEM;
        else if (e != ST_OK)
            s.st = PK_ENCODE;
        else
            s.st = verify_segment(s.buf, s.len, f->src, f->n, at, end, work);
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
        ok = work && pack_same_at(f->in, f->src + at, len, at, work, VERIFY_WORK);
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
                r->queue.push_back({f, T_AGAIN, k});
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

// Opens FILE; the names and the temporary file come first, so that the
// encoding overlaps the read.
void read_file(run* r, file_job* f)
{
    const pack_run_job* rj = r->rj;
    const pack_job* job = &rj->job;
    f->st_read = pack_open(f->file, job->to, &f->in, &f->was, &f->info.err);
    if (f->st_read == ST_OK) {
        f->n = size_t(f->was.size);
        f->info.in_size = f->was.size;
        f->info.mode = f->was.mode;
        // One byte more, so that an empty file needs no special case.
        f->src = static_cast<uint8_t*>(plat_big_alloc(f->n + 1));
        if (!f->src) {
            f->st_read = ERR_NO_MEM;
            fclose(f->in);
            f->in = nullptr;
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
    f->st_plan = pack_plan(f->file, job, plat_path_rules(), &f->info);
    if (f->st_plan == ST_OK && !job->to) {
        f->st_temp = out_begin(&f->o, f->info.out, plat_path_rules(), f->was.mode, true,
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
    f->nchunk = (f->n + ENC_SEGMENT - 1) / ENC_SEGMENT;
    f->nseg = rj->exact ? 1 : f->nchunk;
    f->segs.resize(f->nseg);
    f->chunk_in.assign(f->nchunk, 0);
    f->failed = first_failure(f) != ST_OK;
    if (f->nchunk == 0) {
        lock.unlock();
        int32_t st = pack_read_final(f->in, &f->was, &f->info.err);
        lock.lock();
        f->st_read = st;
        read_over(r, f, lock);
    }
    for (size_t c = 0; c < f->nchunk; c++) {
        r->queue.push_back({f, T_CHUNK, c});
        f->busy++;
    }
    r->work.notify_all();
    f->busy--;
    maybe_finish(r, f, lock);
}

void worker(run* r, uint8_t* work)
{
    std::unique_lock<std::mutex> lock(r->mu);
    for (;;) {
        r->work.wait(lock, [r] { return r->stop || !r->queue.empty(); });
        if (r->queue.empty())
            return;
        task t = r->queue.front();
        r->queue.pop_front();
        lock.unlock();
        if (t.kind == T_READ)
            read_file(r, t.f);
        else if (t.kind == T_CHUNK || t.kind == T_AGAIN)
            read_piece(r, t.f, t.seg, t.kind == T_AGAIN, work);
        else
            make_segment(r, t.f, t.seg, work);
        lock.lock();
    }
}

}  // namespace

void pack_run(char** files, int nfiles, const pack_run_job* rj,
              void (*report)(void* ctx, int k, int32_t st, const pack_info* info), void* ctx)
{
    run* r = new run();
    r->rj = rj;
    r->window = 2 * size_t(rj->threads);
    // Each worker's room to decode in, made here, before any thread runs.
    std::vector<uint8_t*> works(rj->threads);
    for (uint8_t*& w : works)
        w = static_cast<uint8_t*>(malloc(VERIFY_WORK));
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < rj->threads; k++)
        threads.emplace_back(worker, r, works[k]);

    uint64_t total = 0;
    std::vector<uint64_t> sizes(static_cast<size_t>(nfiles));
    for (int k = 0; k < nfiles; k++) {
        sizes[size_t(k)] = plat_size_of(files[k]);
        total += sizes[size_t(k)];
    }

    std::deque<file_job*> flight;
    uint64_t in_flight = 0;
    int next = 0;
    std::unique_lock<std::mutex> lock(r->mu);
    while (next < nfiles || !flight.empty()) {
        // Admit the FILEs that fit, in order.
        size_t most = 2 * size_t(rj->threads) < MAX_FLIGHT ? 2 * size_t(rj->threads) : MAX_FLIGHT;
        while (next < nfiles && flight.size() < most &&
               (flight.empty() || in_flight + sizes[size_t(next)] <= INPUT_BUDGET)) {
            file_job* f = new file_job();
            f->k = next;
            f->file = files[next];
            f->size = sizes[size_t(next)];
            f->busy = 1;
            in_flight += f->size;
            flight.push_back(f);
            r->queue.push_back({f, T_READ, 0});
            r->work.notify_one();
            next++;
        }
        file_job* f = flight.front();
        while (!f->finished) {
            if (rj->progress) {
                lock.unlock();
                rj->progress(rj->ctx, f->file, r->progress, total);
                lock.lock();
            }
            if (!f->finished)
                r->done.wait_for(lock, std::chrono::milliseconds(200));
        }
        flight.pop_front();
        in_flight -= f->size;
        lock.unlock();
        report(ctx, f->k, first_failure(f), &f->info);
        delete f;
        lock.lock();
    }
    r->stop = true;
    r->work.notify_all();
    lock.unlock();
    for (std::thread& t : threads)
        t.join();
    for (uint8_t* w : works)
        free(w);
    if (rj->progress)
        rj->progress(rj->ctx, "", total, total);
    delete r;
}
