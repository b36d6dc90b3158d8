// One entry of the unpacker: decode_qvz, and the two halves that it is
// made of, which the in-flight driver runs apart: decoding the container
// into a temporary file (any thread, any order), then renaming it into
// place and reporting (in the entries' order).
#ifndef UNQVZ_ENTRY_H
#define UNQVZ_ENTRY_H

#include <cstdint>
#include <cstdio>

#include "common/paths.h"
#include "files/fdec.h"
#include "platform/platform.h"

// Reads the header from fd, as one block: 0, QVZ_ERR_SHORT, QVZ_ERR_MAGIC,
// QVZ_ERR_SIZE; *err the errno of a failed read, or 0.
int32_t read_header(plat_fd fd, qvz_header* h, int* err);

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
    intptr_t held;             // after the commit: the file it replaced,
                               // for plat_close_held, or -1
    bool have_src;             // src is the source's identity, as read
    plat_file_id src;
    bool placed;               // after the commit: an existing file was
                               // written over in place, placed_id
    plat_file_id placed_id;
    char path[PATH_BUF];       // the source
    char out_name[NAME_BUF + 4];
};

// The first half: decodes the entry dir + name, its output into a
// temporary file in the current directory (flushed: every write is done),
// and fills r; name must outlive r (it is the label of a -202). w may be
// null when no file decoder could be made: -503.
void unpack_entry(fdec* w, const char* dir, const char* name, unpack_result* r);

// The second half, in order: renames the output into place (or writes it
// over the existing file, with w, which may be null only when r is not in
// place); a failure is -602. The file that it replaced may stay held in
// r->held, for the caller to close (plat_close_held) off its own path.
void unpack_commit(unpack_result* r, fdec* w);

// 1 when r failed for want of a resource (space, descriptors, memory):
// alone, the same entry might not.
int unpack_short(const unpack_result* r);

// Prints what decode_qvz and the driver print for the entry and gives
// errormes' verdict: 0 for success, -1 for failure. Any temporary file
// still held is removed.
int32_t unpack_print(unpack_result* r);

// Decodes the container dir_buf + name into a file in the current
// directory, named after name's base name and the header's extension:
// the two halves above for one entry, with the file decoder w (null when
// none could be made: -503). dir_buf is a 256-byte path buffer holding the
// directory prefix; the source path is appended to it and left there.
// Returns 0, -1 (failure already reported), or -101, -503, -601, -602 for
// the caller to report. This is the step that unqvz runs for an entry
// alone.
int32_t decode_qvz_with(fdec* w, char* dir_buf, const char* name);

// The same with a file decoder of its own, made and freed here.
int32_t decode_qvz(char* dir_buf, const char* name);

#endif
