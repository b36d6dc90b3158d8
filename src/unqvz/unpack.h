// The unpacker's run at the speed of the disk: each entry decoded as a
// stream, its input read and its output written in pieces while it
// decodes, several entries in flight on a few threads, in memory that does
// not grow with the containers.
//
// What a user or a script sees is exactly what decode_qvz gives entry
// after entry in the search's order: the same messages and result lines in
// the same order, the same files. Each entry's messages are kept and
// printed in order, and each output is renamed into place in order; an
// entry that may read an earlier entry's output waits for it.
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
    bool have_out;             // out holds the complete output, to rename
    plat_temp out;
    char out_name[NAME_BUF + 4];
};

// Decodes the entry dir + name as decode_qvz would, its output into a
// temporary file in the current directory, and fills r; name must outlive
// r (it is the label of a -202). The output is not yet renamed.
void unpack_entry(unpacker* w, const char* dir, const char* name, unpack_result* r);

// Prints what decode_qvz and the driver print for the entry, renames its
// output into place (a failure is -602) and gives errormes' verdict: 0 for
// success, -1 for failure.
int32_t unpack_report(unpack_result* r);

// The front of unqvz: the banner, the usage line without an argument, the
// argument's length and the search's start, ending the process with the
// message of code -104 when nothing matches. Gives the search, with rec
// its first entry and dir the argument's directory part.
intptr_t unqvz_begin(int argc, char** argv, find_rec* rec, char dir[PATH_BUF]);

// The whole loop of the driver over a started search: every entry from
// rec on, in the search's order, each reported with its result line.
void unpack_all(intptr_t search, find_rec* rec, const char* dir);

#endif
