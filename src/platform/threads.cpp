// The tools' threads are the library's own (lib/thread.h), on every
// platform alike.
#include "platform/platform.h"

unsigned plat_cpu_count()
{
    return qthread_cpus();
}

static void thread_main(void* p)
{
    plat_thread* t = static_cast<plat_thread*>(p);
    plat_hold_interrupts();
    t->fn(t->arg);
}

int plat_thread_start(plat_thread* t, void (*fn)(void*), void* arg)
{
    t->fn = fn;
    t->arg = arg;
    return qthread_start(&t->t, thread_main, t);
}

void plat_thread_join(plat_thread* t)
{
    qthread_join(&t->t);
}
