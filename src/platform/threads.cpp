// The tools' threads are the library's own (lib/thread.h), on every
// platform alike.
#include "platform/platform.h"

unsigned plat_cpu_count()
{
    return qthread_cpus();
}

// Their threads take no interrupt.
int plat_thread_start(plat_thread* t, void (*fn)(void*), void* arg)
{
    return qthread_start(&t->t, fn, arg);
}

void plat_thread_join(plat_thread* t)
{
    qthread_join(&t->t);
}
