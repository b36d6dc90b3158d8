#include "files/unpacker.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/status.h"
#include "codec/dec_stream.h"
#include "platform/platform.h"

namespace {

// Pieces of 1 MiB: one write of a GiB into the page cache takes several
// times longer than the same bytes in pieces, and far smaller ones cost
// calls.
constexpr size_t IN_PIECE = size_t(1) << 20;
constexpr size_t OUT_PIECE = size_t(1) << 20;
constexpr size_t OUT_CAP = DS_WINDOW + OUT_PIECE;
constexpr int OUT_BUFS = 4;   // one being decoded into, the rest queued

}  // namespace

// The buffers, and the writer: while the decoder fills one output
// buffer, the writer thread writes the ones before it, so that decoding
// never waits on write().
struct unpacker {
    uint8_t* in;               // DS_IN_HEAD bytes, then IN_PIECE
    uint8_t* out[OUT_BUFS];    // OUT_CAP each

    plat_thread writer;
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
    FILE* f;                   // the output, or null: pieces are dropped
    bool failed;               // a write failed: pieces are dropped
    int err;                   // and why (errno)
    bool stop;
};

static void write_piece(unpacker* u, const uint8_t* p, size_t n)
{
    if (u->f && !u->failed && fwrite(p, 1, n, u->f) != n) {
        u->failed = true;
        u->err = errno ? errno : EIO;
    }
}

static void writer_loop(void* arg)
{
    unpacker* u = static_cast<unpacker*>(arg);
    std::unique_lock<std::mutex> lock(u->mu);
    for (;;) {
        u->cv.wait(lock, [u] { return u->stop || u->head != u->tail; });
        if (u->head == u->tail)
            return;
        unpacker::piece pc = u->queue[u->head % OUT_BUFS];
        lock.unlock();
        write_piece(u, u->out[pc.buf] + pc.from, pc.to - pc.from);
        lock.lock();
        u->busy[pc.buf] = false;
        u->head++;
        u->cv.notify_all();
    }
}

unpacker* unpacker_new()
{
    unpacker* u = new (std::nothrow) unpacker();
    if (!u)
        return nullptr;
    u->in = static_cast<uint8_t*>(malloc(DS_IN_HEAD + IN_PIECE));
    bool ok = u->in != nullptr;
    for (uint8_t*& b : u->out) {
        b = static_cast<uint8_t*>(malloc(OUT_CAP));
        ok = ok && b;
    }
    if (!ok) {
        unpacker_free(u);
        return nullptr;
    }
    // Touched now, while no other thread runs: a first write to a page
    // that was only read costs a fault and a TLB flush on every core that
    // runs one of our threads, and the decoder reads past its output.
    memset(u->in, 0, DS_IN_HEAD + IN_PIECE);
    for (uint8_t* b : u->out)
        memset(b, 0, OUT_CAP);
    // Without a thread of its own the writing is done between the pieces
    // of decoding: slower, the same bytes.
    u->have_writer = plat_thread_start(&u->writer, writer_loop, u) == 0;
    return u;
}

void unpacker_free(unpacker* u)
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
    free(u->in);
    for (uint8_t* b : u->out)
        free(b);
    delete u;
}

// The next free output buffer, waiting for the writer when all are queued.
static int take_buffer(unpacker* u)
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

static void queue_piece(unpacker* u, int buf, size_t from, size_t to)
{
    std::lock_guard<std::mutex> lock(u->mu);
    u->queue[u->tail % OUT_BUFS] = {buf, from, to};
    u->tail++;
    u->cv.notify_all();
}

// Waits until every queued piece is written; true when all went out.
static bool drain(unpacker* u)
{
    std::unique_lock<std::mutex> lock(u->mu);
    u->cv.wait(lock, [u] { return u->head == u->tail; });
    return !u->failed;
}

// A big output goes through the writer thread; one that fits a buffer is
// written on the caller's.
int32_t unpacker_run(unpacker* u, FILE* in, const qvz_header* h, FILE* f, int* werr)
{
    bool async = u->have_writer && h->unpacked_size > OUT_PIECE;
    u->f = f;
    u->failed = false;
    u->err = 0;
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
            size_t got = want ? fread(u->in + DS_IN_HEAD, 1, want, in) : 0;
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
    *werr = drain(u) ? 0 : u->err;
    u->f = nullptr;
    return r;
}

