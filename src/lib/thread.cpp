/*
 * Starts and joins threads and counts usable processors, with one set of functions for Win32 and
 * one for POSIX. The starter stores the function and its argument in the caller's qthread, whose
 * address goes to run_thread on the new thread; the handle is kept there for the one join that
 * releases it.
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
    // Without the reservation flag the 1 MiB would be the stack's initial commit, not its reserved
    // size.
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
    // Closing a handle does not wait for its thread, so the wait comes first.
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

// The processors of the process's affinity mask.
unsigned qthread_cpus()
{
    DWORD_PTR mine, sys;
    if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &sys) && mine) {
        unsigned n = 0;
        // Each step clears the lowest set bit: 1011 becomes 1010, 1000, then 0, giving 3.
        for (; mine; mine &= mine - 1)
            n++;
        return n;
    }
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwNumberOfProcessors ? unsigned(si.dwNumberOfProcessors) : 1;
}

#else

#include <pthread.h>
#include <sched.h>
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
    pthread_attr_t attr;
    pthread_t h;
    int r = pthread_attr_init(&attr);
    if (r == 0) {
        pthread_attr_setstacksize(&attr, size_t(1) << 20);
        r = pthread_create(&h, &attr, run_thread, t);
        // The running thread no longer needs the attributes, so they go whether or not creation
        // succeeded.
        pthread_attr_destroy(&attr);
    }
    if (r != 0)
        return -1;
    t->h = uintptr_t(h);
    return 0;
}

void qthread_join(qthread* t)
{
    pthread_join(pthread_t(t->h), nullptr);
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

#endif
