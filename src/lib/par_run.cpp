/*
 * Spreads one decode over the calling thread and its helpers, which run the same loop: take a
 * step, and count it in a shared counter if it did a task. Threads that keep finding nothing wait
 * at a gate for that counter to move. The gate is freed only after the joins, as helpers use it
 * until they return.
 */
#include "lib/par_run.h"

#include <atomic>

#include "lib/thread.h"

namespace {

struct crew {
    dpar* p;
    std::atomic<uint64_t> done{0};   // tasks done, or the end
    std::atomic<unsigned> asleep{0};
    qgate gate;
};

struct nap {
    crew* c;
    uint64_t seen;
};

bool nothing_new(void* ctx)
{
    nap* n = static_cast<nap*>(ctx);
    return n->c->done.load() == n->seen;
}

void work(void* arg)
{
    crew* c = static_cast<crew*>(arg);
    unsigned idle = 0;
    for (;;) {
        // Read before the step, so a task finished meanwhile counts as news: with seen 7 and done
        // 8, the wait is skipped.
        uint64_t seen = c->done.load();
        int r = dpar_step(c->p);
        if (r < 0)
            break;
        if (r > 0) {
            idle = 0;
            c->done.fetch_add(1);
            if (c->asleep.load())
                qgate_wake(&c->gate);
            continue;
        }
        if (++idle < 512)
            continue;
        idle = 0;
        // Told by done, read after asleep is raised, of any task done
        // since; the timeout only guards the end.
        c->asleep.fetch_add(1);
        nap n{c, seen};
        qgate_wait(&c->gate, 1, nothing_new, &n);
        c->asleep.fetch_sub(1);
    }
    c->done.fetch_add(1);
    qgate_wake(&c->gate);
}

}  // namespace

int32_t par_run(dpar* p, unsigned threads)
{
    crew c;
    c.p = p;
    qgate_init(&c.gate);
    qthread ts[PAR_MAX_THREADS];
    unsigned n = 0;
    threads = threads < PAR_MAX_THREADS ? threads : PAR_MAX_THREADS;
    while (n + 1 < threads && qthread_start(&ts[n], work, &c) == 0)
        n++;
    work(&c);
    for (unsigned k = 0; k < n; k++)
        qthread_join(&ts[k]);
    qgate_free(&c.gate);
    return dpar_result(p);
}
