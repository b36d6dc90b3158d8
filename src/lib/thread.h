// Threads for the library's parallel decoder, and through the platform
// layer for the tools: one shim, POSIX threads, Win32's or none (a
// WebAssembly module), in whole functions (thread.cpp). Hidden: nothing of
// it is exported.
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
// caller goes on with the threads it has, or does the work itself). The
// thread takes none of the signals that stop a process (POSIX SIGINT,
// SIGTERM, SIGHUP, SIGQUIT): they go to the caller's own threads, whose
// handlers then never wait behind a decoding loop.
int qthread_start(qthread* t, void (*fn)(void*), void* arg);
void qthread_join(qthread* t);

// Where threads with nothing to do wait for another's news: a mutex and a
// condition variable of the system's (POSIX threads, Win32). It stays in
// place from qgate_init to qgate_free.
struct qgate {
    alignas(8) unsigned char raw[128];
};
void qgate_init(qgate* g);
void qgate_free(qgate* g);
// Sleeps until qgate_wake or ms milliseconds pass, unless still() says,
// with the gate's lock held, that the news has come already.
void qgate_wait(qgate* g, unsigned ms, bool (*still)(void* ctx), void* ctx);
void qgate_wake(qgate* g);

// The processors this process may run on (at least 1).
unsigned qthread_cpus();

// Whether this build starts threads at all: a WebAssembly module runs on
// its caller's thread alone, and qthread_start always fails there.
bool qthread_any();

#endif
