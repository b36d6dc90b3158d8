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
#ifndef UNQVZ_UNPACK_H
#define UNQVZ_UNPACK_H

#include <cstddef>
#include <cstdint>

#include "container/qvz.h"
#include "files/unpacker.h"
#include "platform/platform.h"

// What decode_qvz would report for one entry, before its output is renamed
// into place.
struct unpack_result {
    int32_t inner;             // the code decode_qvz reports itself, or 0
    const char* inner_label;   // its label: "get_fname", "dec_qvzlz" or the name
    int32_t code;              // what decode_qvz returns for its caller to report
    int err;                   // the errno behind a -503, -601 or -602, or 0
    bool have_out;             // out holds the complete output, to rename
    bool in_place;             // no temporary file could be made beside the
                               // output and the stream decodes: at its commit
                               // the output is written over the existing file
    plat_temp out;
    char path[PATH_BUF];       // the source
    char out_name[NAME_BUF + 4];
};

// Decodes the entry dir + name as decode_qvz would, its output into a
// temporary file in the current directory (flushed: every write is done),
// and fills r; name must outlive r (it is the label of a -202). The output
// is not yet renamed. w may be null when no unpacker could be had: -503.
void unpack_entry(unpacker* w, const char* dir, const char* name, unpack_result* r);

// Renames the output into place (or writes it over the existing file, with
// w, which may be null only when r is not in place); a failure is -602.
void unpack_commit(unpack_result* r, unpacker* w);

// 1 when r failed for want of a resource (space, descriptors, memory):
// alone, the same entry might not.
int unpack_short(const unpack_result* r);

// Prints what decode_qvz and the driver print for the entry and gives
// errormes' verdict: 0 for success, -1 for failure. Any temporary file
// still held is removed.
int32_t unpack_print(unpack_result* r);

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
