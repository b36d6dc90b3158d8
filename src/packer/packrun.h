// qvz's packing run on every core: FILEs packed several at a time, and each
// FILE's stream made in segments on the same pool of threads, each segment
// verified on its own and written in order. The files written, the
// messages and their order are those of one thread: every segment's bytes
// are the same whatever thread makes it, and results are reported in the
// order of the FILEs.
#ifndef UNQVZ_PACKRUN_H
#define UNQVZ_PACKRUN_H

#include <cstdint>

#include "files/fdec.h"
#include "packer/pack.h"

struct pack_run_job {
    pack_job job;          // as for each FILE
    bool exact;            // level 9 over the whole stream in one parse
    unsigned threads;      // at least 1
    uint64_t max_stream;   // the longest stream a container may hold:
                           // QVZ_MAX_SIZE, or 0 for that (tests give less)
    // The whole run's progress, called on the caller's thread now and
    // then while it waits: name is the FILE in work, done of total input
    // bytes; done == total once at the end. May be null.
    void (*progress)(void* ctx, const char* name, uint64_t done, uint64_t total);
    void* ctx;
    // One FILE's input already in memory (standard input, read whole): the
    // FILE of files[] that is this very pointer is packed from held[0 ..
    // held_len) as a FILE read is, but has no name, mode or times to give
    // its container. Null for none.
    const char* held_file;
    const uint8_t* held;
    size_t held_len;
    // --rm: reads each container back, once committed, before its FILE is
    // removed (not one told of a warning, nor held); null keeps every FILE.
    fdec* check;
};

// For each FILE the earlier FILE whose container has its container's place
// (-1 for none): the first in files gets the name, whatever the timing. 0,
// or ERR_NO_MEM.
int32_t pack_claims(char** files, int nfiles, const pack_job* job, int* claimed);

// Packs files[0 .. nfiles-1], and calls report with each FILE's index,
// result and info in their order: the result of packing them one after
// another. Each container gets its FILE's modification and access times.
// Each container is renamed into place in that order, and a FILE whose
// container name an earlier FILE has is refused (PK_CLAIMED). The threads
// that cannot be started are left out (with none, the caller's thread does
// the work); a FILE that fails for want of a resource while others were in
// flight is packed again alone, and so is every FILE after it. 0, or
// ERR_NO_MEM when the run could not start.
int32_t pack_run(char** files, int nfiles, const pack_run_job* rj,
                 void (*report)(void* ctx, int k, int32_t st, const pack_info* info), void* ctx);

#endif
