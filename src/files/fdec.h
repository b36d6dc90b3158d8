// The file decoder: a container's stream decoded from a file to a file in
// pieces, the input read and the output written while it decodes, in
// memory that does not grow with the container, with a writer thread so
// that decoding never waits on write(), or on many cores through the
// parallel decoder. Its buffers and thread are reused from one container
// to the next. unqvz's entries and qvz -d decode through it.
#ifndef UNQVZ_FDEC_H
#define UNQVZ_FDEC_H

#include <cstdint>
#include <cstdio>

#include "container/container.h"
#include "platform/platform.h"

struct fdec;
// Null when memory runs out. Make it on the thread that owns it, so that
// its buffers come from that thread's heap.
fdec* fdec_new();
void fdec_free(fdec* u);
// At most most threads for each stream from now on, the caller's among
// them (1: no writer thread either); 0, as made, leaves it to the cores.
void fdec_cap(fdec* u, unsigned most);

// What a run met besides the decoder's result: the errno of a failed read
// (the decoder is told the input ended there) and of the first failed write
// (on whichever thread), or 0.
struct fdec_io {
    int rerr;
    int werr;
};

// Decodes the stream that follows the header h already read from in: at
// most h->packed_size bytes (fewer when the file ends; the decoder is told
// what arrived) into h->unpacked_size bytes, written to out, or dropped
// when out is -1. The decoder's result (0, -504, -505), as dec_qvzlz gives
// it on the whole buffers. Nothing is closed.
int32_t fdec_run(fdec* u, plat_fd in, const qvz_header* h, plat_fd out, fdec_io* io);

// fdec_run with the bytes compared to want[0 .. h->unpacked_size) instead
// of written: *same tells whether each decoded byte is want's.
int32_t fdec_compare(fdec* u, plat_fd in, const qvz_header* h, const uint8_t* want, bool* same,
                     fdec_io* io);

#endif
