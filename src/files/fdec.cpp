#include "files/fdec.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/status.h"
#include "codec/dec_par.h"
#include "codec/dec_stream.h"
#include "lib/par_run.h"
#include "platform/platform.h"

namespace {

// Pieces of 1 MiB: one write of a GiB into the page cache takes several
// times longer than the same bytes in pieces, and far smaller ones cost
// calls.
constexpr size_t IN_PIECE = size_t(1) << 20;
constexpr size_t OUT_PIECE = size_t(1) << 20;
constexpr size_t OUT_CAP = DS_WINDOW + OUT_PIECE;
constexpr int OUT_BUFS = 4;   // one being decoded into, the rest queued
// Writes go out in whole pages; what is left of a piece waits in front of
// the next one, which has a page of room there.
constexpr size_t PAGE = 4096;
constexpr size_t OUT_ROOM = PAGE - DS_WINDOW;   // before each buffer's window
static_assert(DPAR_FRONT >= PAGE, "a chunk has a page of room in front");
constexpr size_t IN_BYTES = DS_IN_HEAD + IN_PIECE;
constexpr size_t OUT_BYTES = OUT_ROOM + OUT_CAP;
constexpr size_t MEM_BYTES = IN_BYTES + OUT_BUFS * OUT_BYTES;

#if defined(UNQVZ_FORCE_PAR)
// Every entry on the parallel path, in pieces and chunks of a few bytes, so
// that the whole test suite runs through it.
constexpr bool FORCE_PAR = true;
#else
constexpr bool FORCE_PAR = false;
#endif

// One entry at a time takes the parallel path, on the cores that the
// entries decoding beside it leave: so its rings are the only ones in
// memory, and it slows no other entry more than the system's sharing does.
std::atomic<bool> par_taken{false};
std::atomic<unsigned> decoding{0};

}  // namespace

// The buffers, and the writer: while the decoder fills one output
// buffer, the writer thread writes the ones before it, so that decoding
// never waits on write().
struct fdec {
    uint8_t* mem;              // every buffer below
    uint8_t* in;               // DS_IN_HEAD bytes, then IN_PIECE
    uint8_t* out[OUT_BUFS];    // OUT_CAP each, with OUT_ROOM bytes before

    unsigned most;             // threads for a stream, 0 for no cap
    plat_thread writer;
    bool tried_writer;
    bool have_writer;          // else pieces are written on the caller's thread
    std::mutex mu;
    std::condition_variable cv;
    struct piece {
        int buf;
        size_t from, to;
    };
    piece queue[OUT_BUFS];     // pieces to write, in order
    unsigned head, tail;       // queue[head % OUT_BUFS] is the next
    bool busy[OUT_BUFS];       // being decoded into, or queued
    plat_fd f;                 // the output, or -1: pieces are dropped
    const uint8_t* want;       // or compared to these bytes, from at on
    uint64_t at;
    bool differs;
    bool failed;               // a write failed: pieces are dropped
    int err;                   // and why (errno)
    bool stop;
    uint8_t carry[PAGE];       // output not yet written: less than a page
    size_t ncarry;
};

// The next n output bytes at p, with a page of room before p: written in
// whole pages straight to the descriptor, the rest carried to the next.
static void write_piece(fdec* u, uint8_t* p, size_t n)
{
    if (u->want) {
        u->differs = u->differs || memcmp(p, u->want + u->at, n) != 0;
        u->at += n;
        return;
    }
    if (u->f == -1 || u->failed)
        return;
    uint8_t* from = p - u->ncarry;
    memcpy(from, u->carry, u->ncarry);
    size_t total = u->ncarry + n;
    size_t whole = total - total % PAGE;
    if (whole && plat_write(u->f, from, whole) != 0) {
        u->failed = true;
        u->err = errno ? errno : EIO;
        return;
    }
    u->ncarry = total - whole;
    memcpy(u->carry, from + whole, u->ncarry);
}

// The last bytes, once the stream is decoded.
static void write_rest(fdec* u)
{
    if (u->f != -1 && !u->failed && u->ncarry && plat_write(u->f, u->carry, u->ncarry) != 0) {
        u->failed = true;
        u->err = errno ? errno : EIO;
    }
    u->ncarry = 0;
}

static void writer_loop(void* arg)
{
    fdec* u = static_cast<fdec*>(arg);
    std::unique_lock<std::mutex> lock(u->mu);
    for (;;) {
        u->cv.wait(lock, [u] { return u->stop || u->head != u->tail; });
        if (u->head == u->tail)
            return;
        fdec::piece pc = u->queue[u->head % OUT_BUFS];
        lock.unlock();
        write_piece(u, u->out[pc.buf] + pc.from, pc.to - pc.from);
        lock.lock();
        u->busy[pc.buf] = false;
        u->head++;
        u->cv.notify_all();
    }
}

fdec* fdec_new()
{
    fdec* u = new (std::nothrow) fdec();
    if (!u)
        return nullptr;
    // One block for every buffer, in huge pages where the system has them:
    // faulting in and freeing 5 MiB of small pages took about 0.4 ms of
    // each, under a lock of the whole process, so that a run's workers
    // made and freed theirs one after another.
    u->mem = static_cast<uint8_t*>(plat_big_alloc(MEM_BYTES));
    if (!u->mem) {
        delete u;
        return nullptr;
    }
    // Touched now, while no other thread runs: a first write to a page
    // that was only read costs a fault and a TLB flush on every core that
    // runs one of our threads, and the decoder reads past its output.
    memset(u->mem, 0, MEM_BYTES);
    u->in = u->mem;
    for (int k = 0; k < OUT_BUFS; k++)
        u->out[k] = u->mem + IN_BYTES + size_t(k) * OUT_BYTES + OUT_ROOM;
    return u;
}

void fdec_cap(fdec* u, unsigned most)
{
    u->most = most;
}

// The writer, started with the first output larger than a buffer; without
// it the writing is done between the pieces of decoding: slower, the same
// bytes.
static bool has_writer(fdec* u)
{
    if (!u->tried_writer && u->most != 1) {
        u->tried_writer = true;
        u->have_writer = plat_thread_start(&u->writer, writer_loop, u) == 0;
    }
    return u->have_writer;
}

void fdec_free(fdec* u)
{
    if (!u)
        return;
    if (u->have_writer) {
        {
            std::lock_guard<std::mutex> lock(u->mu);
            u->stop = true;
        }
        u->cv.notify_all();
        plat_thread_join(&u->writer);
    }
    plat_big_free(u->mem, MEM_BYTES);
    delete u;
}

// The next free output buffer, waiting for the writer when all are queued.
static int take_buffer(fdec* u)
{
    std::unique_lock<std::mutex> lock(u->mu);
    for (;;) {
        for (int k = 0; k < OUT_BUFS; k++)
            if (!u->busy[k]) {
                u->busy[k] = true;
                return k;
            }
        u->cv.wait(lock);
    }
}

static void queue_piece(fdec* u, int buf, size_t from, size_t to)
{
    std::lock_guard<std::mutex> lock(u->mu);
    u->queue[u->tail % OUT_BUFS] = {buf, from, to};
    u->tail++;
    u->cv.notify_all();
}

// Waits until every queued piece is written.
static void drain(fdec* u)
{
    std::unique_lock<std::mutex> lock(u->mu);
    u->cv.wait(lock, [u] { return u->head == u->tail; });
}

// A big output goes through the writer thread; one that fits a buffer is
// written on the caller's.
static int32_t run_serial(fdec* u, plat_fd in, const qvz_header* h, int* rerr)
{
    bool async = h->unpacked_size > OUT_PIECE && has_writer(u);
    int buf = take_buffer(u);
    dec_stream s;
    ds_init(&s, h->unpacked_size, u->out[buf], OUT_CAP);
    uint64_t left = h->packed_size;
    int32_t r;
    for (;;) {
        r = ds_run(&s);
        if (r == DS_NEED_INPUT) {
            // A short read ends the input: the decoder is told what arrived.
            size_t want = left < IN_PIECE ? size_t(left) : IN_PIECE;
            size_t got = want ? plat_read(in, u->in + DS_IN_HEAD, want, rerr) : 0;
            left -= got;
            ds_input(&s, u->in + DS_IN_HEAD, got, left == 0 || got < want);
        } else if (r == DS_NEED_OUTPUT) {
            // Only an output larger than a buffer asks for another.
            if (async) {
                queue_piece(u, buf, s.out_start, s.out_pos);
            } else {
                write_piece(u, u->out[buf] + s.out_start, s.out_pos - s.out_start);
                std::lock_guard<std::mutex> lock(u->mu);
                u->busy[buf] = false;
            }
            int next = take_buffer(u);
            ds_output(&s, u->out[next], OUT_CAP);
            buf = next;
        } else {
            break;
        }
    }
    if (r == ST_OK && async) {
        queue_piece(u, buf, s.out_start, s.out_pos);
    } else {
        if (r == ST_OK)
            write_piece(u, u->out[buf] + s.out_start, s.out_pos - s.out_start);
        std::lock_guard<std::mutex> lock(u->mu);
        u->busy[buf] = false;
    }
    drain(u);
    return r;
}

namespace {

// ---- The parallel path ----

constexpr size_t SMALL_READ = size_t(64) << 10;
static_assert(DPAR_STREAM_PIECE >= SMALL_READ, "the tools' pieces are read as they are");

// One stream's input and output, for the parallel decoder's callbacks.
struct par_io {
    fdec* u;
    plat_fd in;
    int rerr;
    uint64_t left;             // stream bytes not yet read
    size_t at, have;           // u->in[at .. have): read, not yet given
};

// Up to len stream bytes from the file into buf; a short read ends the
// input, and the decoder is told what arrived.
size_t read_some(par_io* pr, uint8_t* buf, size_t len)
{
    size_t want = pr->left < len ? size_t(pr->left) : len;
    size_t got = want ? plat_read(pr->in, buf, want, &pr->rerr) : 0;
    pr->left = got < want ? 0 : pr->left - got;
    return got;
}

size_t par_read(void* ctx, uint8_t* buf, size_t len)
{
    par_io* pr = static_cast<par_io*>(ctx);
    if (len >= SMALL_READ)
        return read_some(pr, buf, len);
    // Pieces of a few bytes (the tests') come from a read of IN_PIECE into
    // the file decoder's input buffer, which this path has no other use for,
    // so that each costs no system call.
    size_t got = 0;
    while (got < len) {
        if (pr->at == pr->have) {
            pr->at = 0;
            pr->have = read_some(pr, pr->u->in, IN_PIECE);
            if (pr->have == 0)
                break;
        }
        size_t n = pr->have - pr->at < len - got ? pr->have - pr->at : len - got;
        memcpy(buf + got, pr->u->in + pr->at, n);
        pr->at += n;
        got += n;
    }
    return got;
}

void par_write(void* ctx, uint8_t* p, size_t n)
{
    write_piece(static_cast<par_io*>(ctx)->u, p, n);
}

constexpr int32_t NO_PAR = 1;   // not a decoder's result: the serial path runs

// The stream on threads threads (the caller's among them), or NO_PAR when
// its memory cannot be allocated, before anything is read.
int32_t run_par(fdec* u, plat_fd in, const qvz_header* h, unsigned threads, int* rerr)
{
    par_io pr;
    pr.u = u;
    pr.in = in;
    pr.rerr = 0;
    pr.at = pr.have = 0;
    pr.left = h->packed_size;
    dpar_opts o{};
    o.slots = DPAR_STREAM_SLOTS;
    if (FORCE_PAR) {
        o.chunk = 300;
        o.piece = 40;
        o.meet = 24;
        o.ckpt = 64;
        o.slots = 4;
    }
    dpar_io io{&pr, par_read, par_write};
    dpar* p;
    if (dpar_init_stream(&p, h->unpacked_size, &o, &io) != 0)
        return NO_PAR;
    int32_t r = par_run(p, threads);
    dpar_free(p);
    *rerr = pr.rerr;
    return r;
}

// The threads for a stream of this size: 0 for the serial path.
unsigned par_threads(const fdec* u, const qvz_header* h)
{
    if (!FORCE_PAR && h->unpacked_size < PAR_MIN)
        return 0;
    unsigned cores = plat_cpu_count();
    if (FORCE_PAR) {
        unsigned n = cores < 3 ? 3 : cores > 8 ? 8 : cores;
        return u->most && n > u->most ? u->most : n;
    }
    if (cores < 2)
        return 0;
    // the cores the other entries being decoded leave
    unsigned others = decoding.load() - 1;
    unsigned n = cores > others ? cores - others : 1;
    if (u->most && n > u->most)
        n = u->most;
    // On two or three the serial decoder beside its writer thread is as
    // fast: the chunks' heads and the parse cost what a third core gives.
    if (n < 4)
        return 0;
    bool was = false;
    if (!par_taken.compare_exchange_strong(was, true))
        return 0;
    return n < PAR_MAX_THREADS ? n : PAR_MAX_THREADS;
}

}  // namespace

int32_t fdec_run(fdec* u, plat_fd in, const qvz_header* h, plat_fd f, fdec_io* io)
{
    u->f = f;
    u->failed = false;
    u->err = 0;
    u->ncarry = 0;
    io->rerr = 0;
    decoding.fetch_add(1);
    unsigned threads = par_threads(u, h);
    int32_t r = NO_PAR;
    if (threads)
        r = run_par(u, in, h, threads, &io->rerr);
    if (threads && !FORCE_PAR)
        par_taken.store(false);
    if (r == NO_PAR)
        r = run_serial(u, in, h, &io->rerr);
    decoding.fetch_sub(1);
    write_rest(u);
    io->werr = u->failed ? u->err : 0;
    u->f = -1;
    return r;
}

int32_t fdec_compare(fdec* u, plat_fd in, const qvz_header* h, const uint8_t* want, bool* same,
                     fdec_io* io)
{
    u->want = want;
    u->at = 0;
    u->differs = false;
    int32_t r = fdec_run(u, in, h, -1, io);
    *same = !u->differs && u->at == h->unpacked_size;
    u->want = nullptr;
    return r;
}
