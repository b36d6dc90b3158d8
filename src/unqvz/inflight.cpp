#include "unqvz/inflight.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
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

// One entry alone on this thread, from its decoding to its result line:
// decode_qvz with the directory prefix, dir_buf cut back to it first, as
// the search yields the entry. A file decoder is made when there is none
// yet.
void unpack_one(fdec** w, char* dir_buf, size_t dlen, const char* name)
{
    if (!*w)
        *w = fdec_new();
    dir_buf[dlen] = '\0';
    result_line(errormes(decode_qvz_with(*w, dir_buf, name), "decode_qvz"), name);
}

// One entry after another on this thread: the plain driver, for a
// search that may yield files created while it runs (Windows: an output or
// a temporary file could show up as a later entry), and for a run that met
// a shortage.
void unpack_rest(intptr_t search, find_rec* rec, char* dir_buf, size_t dlen, fdec* w)
{
    do
        unpack_one(&w, dir_buf, dlen, plat_find_name(rec));
    while (plat_find_next(search, rec) == 0);
    fdec_free(w);
}

constexpr unsigned MAX_AHEAD = 4096;   // entries in flight
constexpr unsigned FEED_BATCH = 8;     // entries fed at once
// A container this large is taken ahead of the older ones (by at most half
// of the workers at once), so that the largest entries do not come last
// and leave every other core waiting for them.
constexpr uint64_t BIG = uint64_t(2) << 20;

struct job {
    // 2k: job k, fed and not taken; 2k + 1: taken. A slot is reused, so a
    // taker names the job it means.
    std::atomic<uint64_t> state;
    std::atomic<bool> done;
    char name[260];
    char base[NAME_BUF];    // the output's base name, or "" with no_base
    char fbase[NAME_BUF];   // the same as a directory that folds case has it
    bool no_base;           // get_fname fails: there is no output
    bool high;              // base holds a byte beyond ASCII
    unsigned seen;          // the jobs committed when it was taken
    unpack_result r;
};

static_assert(sizeof(job) < 1024, "a few slots to a page");

struct worker;

struct big_job {
    uint64_t size;
    unsigned k;
};

bool smaller(const big_job& a, const big_job& b)
{
    return a.size < b.size;
}

// Entries in flight, fed from the search and decoded by the workers. The
// worker that finishes the oldest entry renames it into place and prints
// it, and every entry after it that is done: the order is kept by the
// commit role, which any worker may hold, not by a thread of its own, so
// no thread wakes for each commit. Jobs [first, end) are in flight, those
// below ready may be taken; every job below next is taken. The counters
// only grow, and a job's slot is reused once it is committed.
struct run {
    const char* dir;
    unpack_entry_fn ahead;
    intptr_t search;
    find_rec* rec;
    bool dir_is_cwd;
    unsigned flight;             // entries in flight at most
    unsigned nw;                 // workers at most
    worker* ws;
    job* jobs;                   // flight of them, a ring

    std::atomic<unsigned> first{0}, end{0}, next{0}, ready{0};
    std::atomic<bool> committing{false};   // a worker holds the commit role
    std::atomic<bool> over{false};         // every entry committed, or a shortage
    bool shortage = false;       // the oldest job failed for want of a resource
    std::atomic<bool> held{false};   // the newest job waits for every earlier commit
    std::atomic<bool> more{true};    // the search has an entry not yet fed

    std::mutex feed_mu;          // the search, and folds
    int folds = -1;              // the current directory folds case: -1 not yet known

    // The big jobs not yet taken, largest first (a heap), and the workers
    // decoding one.
    std::mutex big_mu;
    big_job* bigq;               // flight of them
    unsigned nbig = 0;
    std::atomic<unsigned> on_big{0};
    std::atomic<bool> can_add{true};   // a worker could have its buffers

    // Workers with nothing to do sleep until gen moves.
    std::mutex sleep_mu;
    std::condition_variable idle;
    std::atomic<unsigned> sleepers{0};
    std::atomic<unsigned> gen{0};

    // The files that the last commits wrote over in place, with the job
    // each was: placed[k % flight] for the k-th such commit. With the
    // commit role.
    struct placement {
        plat_file_id id;
        unsigned job;
    };
    placement* placed;           // flight of them
    unsigned nplaced = 0;

    // Files that commits replaced, held open: a worker with nothing else to
    // do closes them, off the commit's path.
    std::mutex old_mu;
    intptr_t* old;               // flight of them
    std::atomic<unsigned> nold{0};

    // The main thread starts the workers, one more when asked.
    std::mutex main_mu;
    std::condition_variable main;
    std::atomic<bool> want{false};
    std::atomic<unsigned> have{0};
};

struct worker {
    run* rn;
    fdec* w;
    plat_thread t;
};

job* slot(const run* rn, unsigned k)
{
    return &rn->jobs[k % rn->flight];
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

bool base_of(const char* name, const char* base)
{
    size_t blen = strlen(base);
    return strncmp(name, base, blen) == 0 && name[blen] == '.';
}

// Whether name (fname folded) may be the output of the job j: base name, a
// dot, an extension not yet read. Compared as the directory compares names:
// where it folds case, without regard to case, and where both hold bytes
// beyond ASCII (whose Unicode form it may change) taken for a match.
bool may_be_output_of(run* rn, const char* name, const char* fname, bool high, const job* j)
{
    if (j->no_base)
        return false;
    if (base_of(name, j->base))
        return true;
    if (!base_of(fname, j->fbase) && !(high && j->high))
        return false;
    // Told once by a name with a letter; without one, in doubt.
    if (rn->folds < 0 && has_letter(name))
        rn->folds = plat_case_folds(name);
    return rn->folds != 0;
}

// Whether an entry may read what an earlier one in flight writes: its
// source, in the current directory, has that output's name, or the source
// is a link that may lead anywhere. When in doubt the entry waits for
// every earlier commit. With feed_mu; path is the source.
bool may_read_earlier_output(run* rn, const find_rec* rec, const char* path)
{
    unsigned first = rn->first.load(std::memory_order_acquire);
    unsigned end = rn->end.load(std::memory_order_relaxed);
    if (first == end)
        return false;
    const char* name = plat_find_name(rec);
    int link = plat_find_link(rec);   // from the search itself, where it tells
    if (link < 0 && path)
        link = plat_is_link(path);
    if (link > 0)
        return true;
    if (!rn->dir_is_cwd)
        return false;
    char fname[260];
    fold_name(name, plat_path_rules(), fname, sizeof fname);
    bool high = has_high_byte(name);
    for (unsigned k = first; k != end; k++)
        if (may_be_output_of(rn, name, fname, high, slot(rn, k)))
            return true;
    return false;
}

// Wakes a sleeping worker (or all): there is work, or the run is over.
void wake(run* rn, bool all)
{
    rn->gen.fetch_add(1);
    if (rn->sleepers.load() == 0)
        return;
    std::lock_guard<std::mutex> lock(rn->sleep_mu);
    if (all)
        rn->idle.notify_all();
    else
        rn->idle.notify_one();
}

// Every worker leaves, and the main thread is told.
void finish(run* rn)
{
    rn->over.store(true);
    wake(rn, true);
    std::lock_guard<std::mutex> lock(rn->main_mu);
    rn->main.notify_one();
}

// With feed_mu: whether the search's next entry may be fed now.
bool can_feed(const run* rn)
{
    return rn->more.load(std::memory_order_relaxed) && !rn->held.load() &&
           rn->end.load(std::memory_order_relaxed) - rn->first.load() < rn->flight;
}

// With feed_mu: the entry in rec becomes the newest job, and the search
// moves on.
void feed_one(run* rn)
{
    const find_rec* rec = rn->rec;
    const char* name = plat_find_name(rec);
    char path[PATH_BUF];
    size_t dlen = strlen(rn->dir);
    size_t nlen = strlen(name);
    bool have_path = dlen + nlen < PATH_BUF;
    if (have_path) {
        memcpy(path, rn->dir, dlen);
        memcpy(path + dlen, name, nlen + 1);
    }
    bool wait = may_read_earlier_output(rn, rec, have_path ? path : nullptr);
    unsigned end = rn->end.load(std::memory_order_relaxed);
    job* j = slot(rn, end);
    snprintf(j->name, sizeof j->name, "%s", name);
    j->no_base = get_fname(name, nullptr, j->base, nullptr) != ST_OK;
    if (j->no_base)
        j->base[0] = '\0';
    fold_name(j->base, plat_path_rules(), j->fbase, sizeof j->fbase);
    j->high = has_high_byte(j->base);
    j->done.store(false, std::memory_order_relaxed);
    j->state.store(2 * uint64_t(end), std::memory_order_relaxed);
    uint64_t size = wait ? 0 : plat_find_size(rn->search, rec);
    rn->end.store(end + 1, std::memory_order_release);
    if (wait)
        rn->held.store(true);
    else
        rn->ready.store(end + 1, std::memory_order_release);
    // The last earlier commit may have come after the look above and
    // before the hold, and so found nothing to release: released here.
    // (The hold and the commit's first are both seq_cst, so one of the two
    // sees the other.)
    if (wait && rn->first.load() == end) {
        rn->ready.store(end + 1, std::memory_order_release);
        rn->held.store(false);
    }
    if (size >= BIG) {
        std::lock_guard<std::mutex> lock(rn->big_mu);
        if (rn->nbig < rn->flight) {
            rn->bigq[rn->nbig++] = {size, end};
            std::push_heap(rn->bigq, rn->bigq + rn->nbig, smaller);
        }
    }
    rn->more.store(plat_find_next(rn->search, rn->rec) == 0);
}

// More work than workers awake: one more is asked of the main thread.
void ask_for_worker(run* rn)
{
    if (!rn->sleepers.load() && rn->next.load() != rn->ready.load() &&
        rn->have.load() < rn->nw && !rn->want.exchange(true)) {
        std::lock_guard<std::mutex> lock(rn->main_mu);
        rn->main.notify_one();
    }
}

// Up to a few entries fed, unless another worker feeds: false when none
// was. Fed ahead of their decoding, so that the big entries are known early.
bool feed(run* rn)
{
    std::unique_lock<std::mutex> lock(rn->feed_mu, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    unsigned n = 0;
    while (n < FEED_BATCH && can_feed(rn)) {
        feed_one(rn);
        n++;
    }
    if (n > 1)
        wake(rn, false);
    ask_for_worker(rn);
    return n > 0;
}

// After a commit: the newest job, held until every earlier one is in
// place, may start now.
void release_held(run* rn)
{
    std::lock_guard<std::mutex> lock(rn->feed_mu);
    if (rn->held.load() && rn->end.load() - rn->first.load() == 1) {
        rn->ready.store(rn->end.load(), std::memory_order_release);
        rn->held.store(false);
        wake(rn, false);
    }
}

void hand_old(run* rn, intptr_t old)
{
    if (old == -1)
        return;
    {
        std::lock_guard<std::mutex> lock(rn->old_mu);
        unsigned n = rn->nold.load(std::memory_order_relaxed);
        if (n < rn->flight) {
            rn->old[n] = old;
            rn->nold.store(n + 1, std::memory_order_relaxed);
            return;
        }
    }
    plat_close_held(old);
}

bool close_old(run* rn)
{
    if (rn->nold.load(std::memory_order_relaxed) == 0)
        return false;
    intptr_t old;
    {
        std::lock_guard<std::mutex> lock(rn->old_mu);
        unsigned n = rn->nold.load(std::memory_order_relaxed);
        if (n == 0)
            return false;
        old = rn->old[n - 1];
        rn->nold.store(n - 1, std::memory_order_relaxed);
    }
    plat_close_held(old);
    return true;
}

// With the commit role: whether job j read its source before a commit
// wrote that file over in place, so that what it read is not what one
// entry after another reads. By identity: a hard link to an output is
// the output. The placements older than j's taking do not count, and
// those newer are within the last flight commits.
bool read_before_written(const run* rn, const job* j)
{
    if (!j->r.have_src)
        return false;
    for (unsigned n = rn->nplaced; n-- > 0 && rn->nplaced - n <= rn->flight;) {
        const run::placement& p = rn->placed[n % rn->flight];
        if (int(p.job - j->seen) < 0)
            break;
        if (plat_same_id(p.id, j->r.src))
            return true;
    }
    return false;
}

// With the commit role: the oldest jobs that are done, renamed into place
// and printed in order, each with its messages. The role goes to whoever
// finds it free after finishing a job, so a job finished while another
// worker commits is committed by that worker; the holder looks again after
// letting it go, so that no finished job waits for the next one.
void commit_done(run* rn, worker* wk)
{
    for (;;) {
        if (rn->committing.exchange(true))
            return;
        for (;;) {
            unsigned k = rn->first.load(std::memory_order_relaxed);
            if (k == rn->end.load(std::memory_order_acquire) || !slot(rn, k)->done.load())
                break;
            job* j = slot(rn, k);
            if (read_before_written(rn, j)) {
                // Read again, now that every earlier entry is in place.
                if (j->r.have_out)
                    plat_temp_drop(&j->r.out);
                unpack_entry(wk->w, rn->dir, j->name, &j->r);
            }
            unpack_commit(&j->r, wk->w);
            if (j->r.placed) {
                rn->placed[rn->nplaced % rn->flight] = {j->r.placed_id, k};
                rn->nplaced++;
            }
            if (unpack_short(&j->r)) {
                // Not believed: the main thread runs it again alone. The
                // role is kept, so that nobody commits after it.
                rn->shortage = true;
                finish(rn);
                return;
            }
            result_line(unpack_print(&j->r), j->name);
            hand_old(rn, j->r.held);
            // seq_cst, against the hold that feed_one sets: see there.
            rn->first.store(k + 1);
            if (rn->held.load())
                release_held(rn);
            else if (rn->sleepers.load() && rn->more.load(std::memory_order_relaxed) &&
                     (k + 1) % FEED_BATCH == 0)
                wake(rn, false);   // room to feed a batch
        }
        rn->committing.store(false);
        // The search's end before the jobs fed: the last job is fed
        // before the end is told.
        bool more = rn->more.load();
        unsigned k = rn->first.load(), end = rn->end.load();
        if (k == end && !more) {
            finish(rn);
            return;
        }
        if (k == end || !slot(rn, k)->done.load())
            return;
    }
}

// Job k claimed, if nobody has it.
bool claim(run* rn, unsigned k)
{
    uint64_t fed = 2 * uint64_t(k);
    return slot(rn, k)->state.compare_exchange_strong(fed, fed + 1);
}

// The oldest ready job not taken, claimed: false when there is none.
bool take_oldest(run* rn, unsigned* got)
{
    unsigned k = rn->next.load();
    unsigned first = rn->first.load();
    if (int(first - k) > 0)
        k = first;   // everything committed was taken
    for (; k != rn->ready.load(std::memory_order_acquire); k++) {
        bool mine = claim(rn, k);
        // Past k every job below is taken.
        unsigned n = rn->next.load();
        while (int(k + 1 - n) > 0 && !rn->next.compare_exchange_weak(n, k + 1)) {
        }
        if (mine) {
            *got = k;
            return true;
        }
    }
    return false;
}

// The largest big job not taken, claimed, while fewer than half of the
// workers decode one.
bool take_big(run* rn, unsigned* got)
{
    unsigned cap = rn->nw / 2 ? rn->nw / 2 : 1;
    // Once the search is read, or can be read no further: the largest
    // first.
    if (rn->on_big.load() >= cap ||
        (rn->more.load() && rn->end.load() - rn->first.load() < rn->flight))
        return false;
    std::lock_guard<std::mutex> lock(rn->big_mu);
    while (rn->nbig) {
        std::pop_heap(rn->bigq, rn->bigq + rn->nbig, smaller);
        unsigned k = rn->bigq[--rn->nbig].k;
        if (claim(rn, k)) {
            *got = k;
            return true;
        }
    }
    return false;
}

// A job taken and decoded: false when none is ready.
bool take(run* rn, worker* wk)
{
    unsigned k;
    bool big = take_big(rn, &k);
    if (!big && !take_oldest(rn, &k))
        return false;
    if (big)
        rn->on_big.fetch_add(1);
    ask_for_worker(rn);
    job* j = slot(rn, k);
    j->seen = rn->first.load();
    rn->ahead(wk->w, rn->dir, j->name, &j->r);
    if (big)
        rn->on_big.fetch_sub(1);
    j->done.store(true);
    commit_done(rn, wk);
    return true;
}

void worker_loop(void* arg)
{
    worker* wk = static_cast<worker*>(arg);
    run* rn = wk->rn;
    // Made on this thread, beside the others' decoding; without them the
    // worker leaves, and the work runs on fewer.
    if (!wk->w && !(wk->w = fdec_new())) {
        rn->can_add.store(false);
        return;
    }
    while (!rn->over.load()) {
        unsigned g = rn->gen.load();
        if (feed(rn) || take(rn, wk) || close_old(rn))
            continue;
        std::unique_lock<std::mutex> lock(rn->sleep_mu);
        rn->sleepers.fetch_add(1);
        while (rn->gen.load() == g && !rn->over.load())
            rn->idle.wait(lock);
        rn->sleepers.fetch_sub(1);
    }
    // Freed here, beside the others, unless the run goes on alone.
    if (!rn->shortage) {
        fdec_free(wk->w);
        wk->w = nullptr;
    }
}

// Each entry in flight holds a descriptor for its temporary file until its
// commit, one for its source while it decodes, and one for the file its
// commit replaced until a worker closes it; a few stay for the standard
// streams, the search and the commit's link.
constexpr unsigned FILES_EACH = 3, FILES_KEPT = 16;

// Entries in flight at most.
unsigned flight_for(unsigned open_max)
{
    unsigned room = open_max > FILES_KEPT ? (open_max - FILES_KEPT) / FILES_EACH : 0;
    return room < MAX_AHEAD ? room : MAX_AHEAD;
}

// A worker's thread, started on the main thread; the first has its
// buffers made here, so that the run has them before it starts. False when
// either cannot be made.
bool add_worker(run* rn)
{
    unsigned k = rn->have.load();
    worker* wk = &rn->ws[k];
    wk->rn = rn;
    wk->w = k == 0 ? fdec_new() : nullptr;
    if ((k > 0 || wk->w) && plat_thread_start(&wk->t, worker_loop, wk) == 0)
        return true;
    fdec_free(wk->w);
    return false;
}

void free_run(run* rn)
{
    delete[] rn->placed;
    delete[] rn->old;
    delete[] rn->bigq;
    delete[] rn->jobs;
    delete[] rn->ws;
    delete rn;
}

}  // namespace

void unpack_all(intptr_t search, find_rec* rec, const char* dir)
{
    unpack_all_with(search, rec, dir, 0, unpack_entry);
}

void unpack_all_with(intptr_t search, find_rec* rec, const char* dir, unsigned workers,
                     unpack_entry_fn ahead)
{
    // The path buffer of the entries run alone: the prefix, then each name.
    char dir_buf[PATH_BUF];
    size_t dlen = strlen(dir);
    memcpy(dir_buf, dir, dlen + 1);
    unsigned cores = workers ? workers : plat_cpu_count();
    // The descriptors of MAX_AHEAD entries, asked for before any thread
    // starts.
    unsigned flight =
        cores >= 2 ? flight_for(plat_open_room(FILES_EACH * MAX_AHEAD + FILES_KEPT)) : 0;
    // A worker a core up to 8, and one for every two more: past 8 each
    // worker's writer thread and the commit compete with it for a core (on
    // 15 cores 11 workers took 0.93 of the time of 15; on 8 cores 8 took
    // 0.95 of the time of 6).
    unsigned most = cores <= 8 ? cores : 8 + (cores - 8) / 2;
    unsigned nw = most < flight ? most : flight;
    run* rn = !plat_search_sees_new(dir) && nw >= 2 ? new (std::nothrow) run() : nullptr;
    worker* ws = rn ? new (std::nothrow) worker[nw] : nullptr;
    // Default-initialized: a slot's memory is touched only once it is used.
    job* jobs = ws ? new (std::nothrow) job[flight] : nullptr;
    big_job* bigq = jobs ? new (std::nothrow) big_job[flight] : nullptr;
    intptr_t* old = bigq ? new (std::nothrow) intptr_t[flight] : nullptr;
    run::placement* placed = old ? new (std::nothrow) run::placement[flight] : nullptr;
    if (!placed) {
        delete[] old;
        delete[] bigq;
        delete[] jobs;
        delete[] ws;
        delete rn;
        unpack_rest(search, rec, dir_buf, dlen, nullptr);
        return;
    }
    rn->jobs = jobs;
    rn->bigq = bigq;
    rn->old = old;
    rn->placed = placed;
    rn->dir = dir;
    rn->ahead = ahead;
    rn->search = search;
    rn->rec = rec;
    // Outputs go to the current directory; in doubt, the entries' one.
    rn->dir_is_cwd = !dir[0] || plat_same_file(dir, ".") || !plat_exists(dir);
    rn->flight = flight;
    rn->nw = nw;
    rn->ws = ws;

    // Workers are added while entries wait for one, up to nw: one entry
    // alone gets one worker's buffers. They are made on this thread, which
    // takes the interrupts; a worker that cannot be made ends the adding.
    std::unique_lock<std::mutex> lock(rn->main_mu);
    for (;;) {
        rn->want.store(false);
        lock.unlock();
        bool added = add_worker(rn);
        lock.lock();
        if (!added)
            break;
        rn->have.fetch_add(1);
        if (rn->have.load() == nw)
            break;
        rn->main.wait(lock, [rn] { return rn->over.load() || rn->want.load(); });
        if (rn->over.load() || !rn->can_add.load())
            break;
    }
    unsigned have = rn->have.load();
    if (have == 0) {
        lock.unlock();
        free_run(rn);
        unpack_rest(search, rec, dir_buf, dlen, nullptr);
        return;
    }
    rn->main.wait(lock, [rn] { return rn->over.load(); });
    lock.unlock();
    for (unsigned k = 0; k < have; k++)
        plat_thread_join(&ws[k].t);
    while (close_old(rn)) {
    }
    fdec* keep = nullptr;
    for (unsigned k = 0; k < have; k++) {
        if (!keep)
            keep = rn->ws[k].w;
        else
            fdec_free(rn->ws[k].w);
    }
    if (rn->shortage) {
        // What the later entries made alongside is dropped, with every
        // buffer but one: from the entry that met the shortage on, each runs
        // alone, as the plain driver runs it, and that result is final.
        unsigned first = rn->first.load(), end = rn->end.load();
        for (unsigned k = first; k != end; k++) {
            job* j = slot(rn, k);
            if (j->done.load() && j->r.have_out)
                plat_temp_drop(&j->r.out);
        }
        for (unsigned k = first; k != end; k++)
            unpack_one(&keep, dir_buf, dlen, slot(rn, k)->name);
        if (rn->more.load()) {
            free_run(rn);
            unpack_rest(search, rec, dir_buf, dlen, keep);
            return;
        }
    }
    fdec_free(keep);
    free_run(rn);
}
