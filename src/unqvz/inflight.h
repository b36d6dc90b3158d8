// The driver of unqvz: every entry of a search, several in flight on the
// workers, in memory that does not grow with the containers.
//
// What a user or a script sees is exactly what decode_qvz gives entry
// after entry in the search's order: the same messages and result lines in
// the same order, the same files, also when space, descriptors, memory or
// threads run short. Entries are decoded ahead on the workers, the largest
// first; each one's output is renamed into place and its messages printed
// in order by whichever worker holds the commit role; an entry that may
// read an earlier entry's output waits for it, or is read again; and a
// failure met for want of a resource while other entries held theirs is
// not believed: from that entry on the run goes one entry at a time, as
// the plain driver does (decode_qvz_with for each), and that result is
// the one printed.
#ifndef UNQVZ_INFLIGHT_H
#define UNQVZ_INFLIGHT_H

#include <cstddef>
#include <cstdint>

#include "files/entry.h"
#include "platform/platform.h"

// The whole loop of the driver over a started search: every entry from
// rec on, in the search's order, each reported with its result line.
void unpack_all(intptr_t search, find_rec* rec, const char* dir);

// The same with workers at most (0: as the cores allow) and another
// first half for the entries decoded ahead, so that a test can make an
// attempt in flight fail as a shortage would; an entry run alone, after a
// shortage, always takes unpack_entry.
typedef void (*unpack_entry_fn)(fdec* w, const char* dir, const char* name, unpack_result* r);
void unpack_all_with(intptr_t search, find_rec* rec, const char* dir, unsigned workers,
                     unpack_entry_fn ahead);

#endif
