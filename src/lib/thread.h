// Threads for the library's parallel decoder, and through the platform
// layer for the tools: one shim, POSIX threads or Win32's, in whole
// functions (thread.cpp). Hidden: nothing of it is exported.
#ifndef UNQVZ_LIB_THREAD_H
#define UNQVZ_LIB_THREAD_H

#include <cstdint>

// A thread with a stack of 1 MiB: the default of 8 MiB each would use up
// an address-space limit long before memory. It stays in place until joined.
struct qthread {
    uintptr_t h;
    void (*fn)(void*);
    void* arg;
};

// Runs fn(arg) on a new thread: 0, or -1 when the system gives none (the
// caller goes on with the threads it has, or does the work itself).
int qthread_start(qthread* t, void (*fn)(void*), void* arg);
void qthread_join(qthread* t);

// The processors this process may run on (at least 1).
unsigned qthread_cpus();

#endif
