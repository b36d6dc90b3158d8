// The unpacker's run at the speed of the disk: each entry decoded as a
// stream, its input read and its output written in pieces while it
// decodes, several entries in flight on a few threads, in memory that does
// not grow with the containers.
//
// What a user or a script sees is exactly what decode_qvz gives entry
// after entry in the search's order: the same messages and result lines in
// the same order, the same files, also when space, descriptors, memory or
// threads run short. Entries are decoded ahead on the workers; each one's
// output is renamed into place and its messages printed in order; an entry
// that may read an earlier entry's output waits for it; and a failure met
// for want of a resource while other entries held theirs is not believed:
// from that entry on the run goes one entry at a time, as the plain driver
// does, and that result is the one printed.
#ifndef UNQVZ_INFLIGHT_H
#define UNQVZ_INFLIGHT_H

#include <cstddef>
#include <cstdint>

#include "files/entry.h"
#include "platform/platform.h"

// The front of unqvz: the banner, the usage line without an argument, the
// argument's length and the search's start, ending the process with the
// message of code -104 when nothing matches. Gives the search, with rec
// its first entry and dir the argument's directory part.
intptr_t unqvz_begin(int argc, char** argv, find_rec* rec, char dir[PATH_BUF]);

// The whole loop of the driver over a started search: every entry from
// rec on, in the search's order, each reported with its result line.
void unpack_all(intptr_t search, find_rec* rec, const char* dir);

// The same with workers at most (0: one per core, up to 8) and another
// first half for the entries decoded ahead, so that a test can make an
// attempt in flight fail as a shortage would; an entry run alone, after a
// shortage, always takes unpack_entry.
typedef void (*unpack_entry_fn)(unpacker* w, const char* dir, const char* name, unpack_result* r);
void unpack_all_with(intptr_t search, find_rec* rec, const char* dir, unsigned workers,
                     unpack_entry_fn ahead);

#endif
