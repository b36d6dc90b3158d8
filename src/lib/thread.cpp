/*
 * Starts and joins threads, puts idle ones to sleep at a gate and counts the usable processors,
 * with one set of functions each for Win32, WebAssembly and the POSIX systems. A start stores the
 * function and its argument in the caller's qthread, from which the new thread reads them. The
 * gate keeps a lock and a condition variable in the caller's raw bytes. Waiters test their
 * condition under that lock and wakers take it too, so a wake cannot fall between the test and the
 * sleep.
 */
#include "lib/thread.h"

#include <cstddef>

#if defined(_WIN32)

#include <windows.h>

static DWORD WINAPI run_thread(LPVOID p)
{
    qthread* t = static_cast<qthread*>(p);
    t->fn(t->arg);
    return 0;
}

int qthread_start(qthread* t, void (*fn)(void*), void* arg)
{
    t->fn = fn;
    t->arg = arg;
    // The flag makes 1 MiB the reserved size; without it the number would be the memory committed
    // at the start.
    HANDLE h = CreateThread(nullptr, size_t(1) << 20, run_thread, t,
                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!h)
        return -1;
    t->h = reinterpret_cast<uintptr_t>(h);
    return 0;
}

void qthread_join(qthread* t)
{
    HANDLE h = reinterpret_cast<HANDLE>(t->h);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

struct gate {
    SRWLOCK lock;
    CONDITION_VARIABLE cv;
};
static_assert(sizeof(gate) <= sizeof(qgate::raw), "the gate fits");

static gate* gate_of(qgate* g)
{
    return reinterpret_cast<gate*>(g->raw);
}

void qgate_init(qgate* g)
{
    InitializeSRWLock(&gate_of(g)->lock);
    InitializeConditionVariable(&gate_of(g)->cv);
}

void qgate_free(qgate*)
{
}

void qgate_wait(qgate* g, unsigned ms, bool (*still)(void* ctx), void* ctx)
{
    gate* x = gate_of(g);
    AcquireSRWLockExclusive(&x->lock);
    if (still(ctx))
        SleepConditionVariableSRW(&x->cv, &x->lock, ms, 0);
    ReleaseSRWLockExclusive(&x->lock);
}

void qgate_wake(qgate* g)
{
    gate* x = gate_of(g);
    // Looks empty but orders the wake: a waiter that has found no news holds the lock until it
    // sleeps, so passing through here means the wake below finds it asleep. Callers publish their
    // news before this.
    AcquireSRWLockExclusive(&x->lock);
    ReleaseSRWLockExclusive(&x->lock);
    WakeAllConditionVariable(&x->cv);
}

// The processors of the process's affinity mask.
unsigned qthread_cpus()
{
    DWORD_PTR mine, sys;
    if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &sys) && mine) {
        unsigned n = 0;
        // Each round clears the lowest set bit, so a mask of binary 1011 gives 3.
        for (; mine; mine &= mine - 1)
            n++;
        return n;
    }
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwNumberOfProcessors ? unsigned(si.dwNumberOfProcessors) : 1;
}

bool qthread_any()
{
    return true;
}

#elif defined(__wasm__)

// A module without threads: the parallel decoder's callers decode on their
// own thread (qvz_decode_threads is qvz_decode), so none of this is reached
// but for the link.
int qthread_start(qthread*, void (*)(void*), void*)
{
    return -1;
}

void qthread_join(qthread*)
{
}

void qgate_init(qgate*)
{
}

void qgate_free(qgate*)
{
}

void qgate_wait(qgate*, unsigned, bool (*)(void*), void*)
{
}

void qgate_wake(qgate*)
{
}

unsigned qthread_cpus()
{
    return 1;
}

bool qthread_any()
{
    return false;
}

#else

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

static void* run_thread(void* p)
{
    qthread* t = static_cast<qthread*>(p);
    t->fn(t->arg);
    return nullptr;
}

int qthread_start(qthread* t, void (*fn)(void*), void* arg)
{
    t->fn = fn;
    t->arg = arg;
    // Held back here, so that the thread is born without them.
    static const int stops[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    sigset_t stop, was;
    sigemptyset(&stop);
    for (int sig : stops)
        sigaddset(&stop, sig);
    pthread_sigmask(SIG_BLOCK, &stop, &was);
    pthread_attr_t attr;
    pthread_t h;
    int r = pthread_attr_init(&attr);
    if (r == 0) {
        pthread_attr_setstacksize(&attr, size_t(1) << 20);
        r = pthread_create(&h, &attr, run_thread, t);
        pthread_attr_destroy(&attr);
    }
    // Put back whether or not the start worked, so the caller keeps its own signal mask.
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    if (r != 0)
        return -1;
    t->h = uintptr_t(h);
    return 0;
}

void qthread_join(qthread* t)
{
    pthread_join(pthread_t(t->h), nullptr);
}

struct gate {
    pthread_mutex_t mu;
    pthread_cond_t cv;
};
static_assert(sizeof(gate) <= sizeof(qgate::raw), "the gate fits");

static gate* gate_of(qgate* g)
{
    return reinterpret_cast<gate*>(g->raw);
}

void qgate_init(qgate* g)
{
    gate* x = gate_of(g);
    pthread_mutex_init(&x->mu, nullptr);
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    // The deadline in qgate_wait is read from this same clock; a change of the wall clock then
    // neither stretches nor cuts a wait.
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&x->cv, &a);
    pthread_condattr_destroy(&a);
}

void qgate_free(qgate* g)
{
    pthread_cond_destroy(&gate_of(g)->cv);
    pthread_mutex_destroy(&gate_of(g)->mu);
}

void qgate_wait(qgate* g, unsigned ms, bool (*still)(void* ctx), void* ctx)
{
    gate* x = gate_of(g);
    pthread_mutex_lock(&x->mu);
    // Tested once, with no loop: a return may be news, the timeout or a spurious wakeup, so the
    // caller has to look again.
    if (still(ctx)) {
        struct timespec at;
        clock_gettime(CLOCK_MONOTONIC, &at);
        // Nanoseconds past a full second carry over: 1500 ms added to 800000000 ns gives
        // 1300000000, so tv_sec grows by 2 and 300000000 stays.
        at.tv_nsec += long(ms % 1000) * 1000000;
        at.tv_sec += time_t(ms / 1000) + at.tv_nsec / 1000000000;
        at.tv_nsec %= 1000000000;
        pthread_cond_timedwait(&x->cv, &x->mu, &at);
    }
    pthread_mutex_unlock(&x->mu);
}

void qgate_wake(qgate* g)
{
    gate* x = gate_of(g);
    pthread_mutex_lock(&x->mu);
    pthread_cond_broadcast(&x->cv);
    pthread_mutex_unlock(&x->mu);
}

// The processors of the affinity mask where the system tells it (taskset,
// a container's cpuset), else those online.
unsigned qthread_cpus()
{
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
#endif
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? unsigned(n) : 1;
}

bool qthread_any()
{
    return true;
}

#endif
