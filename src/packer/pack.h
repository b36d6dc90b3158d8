// One FILE's names, reading and writing, for the packing run (packrun.h)
// and for -t and -d (restore.h): the packer's promise is that a container
// it writes is one that the unpacker restores byte for byte, so it refuses
// what the unpacker could not restore.
#ifndef UNQVZ_PACK_H
#define UNQVZ_PACK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/paths.h"
#include "packer/codes.h"
#include "platform/platform.h"

// The packer's paths are not held to the unpacker's 255 bytes.
constexpr size_t PACK_PATH_BUF = 4096;

// name[0 .. len) followed by suffix, in the directory dir, or when dir is
// null in path's: into out (cap bytes). 0 or PK_PATH_LONG.
int32_t pack_place(const char* path, const char* dir, const char* name, size_t len,
                   const char* suffix, const path_rules* rules, char* out, size_t cap);
// The container name for FILE: its extension replaced by "qvz", beside it
// (x.tar.gz -> x.tar.qvz, data -> data.qvz), or in the directory dir when
// not null (d/x.c -> dir/x.qvz). 0 or PK_PATH_LONG.
int32_t pack_out_name(const char* file, const char* dir, const path_rules* rules, char* out,
                      size_t cap);

// Where an output lands, by identity: its directory's, and its last
// component as that directory compares names (folded where it folds case,
// as told by probe, an existing file there). Two outputs of one run with
// one place would be one file.
struct out_place {
    plat_file_id dir;
    char name[256];   // cut to fit: a longer one is refused for its length
};
void place_of(const char* out, const char* probe, out_place* p);
bool same_place(const out_place* a, const out_place* b);

// The header's extension for FILE, or ext_opt when given (already checked
// by the caller): 0 with ext filled (NUL-padded) and *none true when FILE
// has no extension (ext all NUL: the unpacker names the output BASE.dec),
// or PK_EXT_LONG, PK_EXT_BAD. A null FILE (standard input) has none.
int32_t pack_ext(const char* file, const char* ext_opt, const path_rules* rules, char ext[4],
                 bool* none);

// 0 when the unpacker accepts container's last component as an entry name,
// PK_NAME_LONG when its base name has 64 bytes or more (or the component
// 256 or more): the unpacker would stop with its -102 (-101) message.
int32_t pack_check_name(const char* container, const path_rules* rules);

// Opens path for reading if it is a regular file: 0, PK_OPEN (errno in
// *err), PK_IS_DIR, PK_NOT_REGULAR, or without follow PK_LINK for a
// symbolic link.
int32_t open_regular(const char* path, bool follow, FILE** f, plat_stat* st, int* err);
// Opens path, a regular file of at most QVZ_MAX_SIZE bytes (else
// PK_OPEN, PK_NOT_REGULAR, PK_TOO_LARGE), and without force no symbolic
// link (PK_LINK), that is not the open stream not_into (PK_SAME_FILE; may
// be null), and describes it.
int32_t pack_open(const char* path, bool force, FILE* not_into, FILE** f, plat_stat* st,
                  int* err);
// A FILE is read in pieces on several threads, and every byte read again:
// whether f still holds b[0 .. len) at offset at, read again through
// scratch (cap bytes); and once every byte was read twice, whether the
// file has no byte more and its size and times are as when opened (0,
// PK_CHANGED, PK_READ, PK_EMPTY). So a file that grew, shrank or was
// rewritten while open shows in its size or times afterwards, or in the
// second reading (the times alone miss a write that was under way when
// it was opened).
bool pack_same_at(FILE* f, const uint8_t* b, size_t len, uint64_t at, uint8_t* scratch,
                  size_t cap);
int32_t pack_read_final(FILE* f, const plat_stat* was, int* err);

// Reads the stream f (standard input) to its end into a new buffer, in
// growing pieces and never more than limit + 1 bytes; a regular file that
// says it has more is refused unread. 0 with the bytes in *data and their
// count in *len (the buffer has *cap bytes, at least one more: release it
// with plat_big_free(*data, *cap)), PK_TOO_LARGE, PK_READ (errno in *err)
// or ERR_NO_MEM.
int32_t read_whole(FILE* f, size_t limit, uint8_t** data, size_t* len, size_t* cap, int* err);

// Writes data to path through a temporary file in path's directory,
// renamed into place only when every byte is written and closed; on any
// failure the temporary file is removed and an existing path is untouched.
struct pack_out {
    plat_temp t;
};
// The temporary file gets mode's permission bits: exactly, as copied from
// an input, or less the umask; without force the commit never replaces an
// existing path (PK_EXISTS).
int32_t out_begin(pack_out* o, const char* path, const path_rules* rules, unsigned mode,
                  bool exact_mode, int* err);
// Renames it into place once the bytes are written to o->t.f: 0,
// PK_EXISTS, PK_WRITE, PK_RENAME (errno).
int32_t out_finish(pack_out* o, const char* path, bool force, int* err);
void out_abort(pack_out* o);

// --rm: removes FILE, path, when it is still the file was describes: 0,
// PK_RM_CHANGED (kept), or PK_RM (errno in *err).
int32_t remove_input(const char* path, const plat_stat* was, int* err);

// Writes data to f (standard output) and flushes it: 0 or PK_WRITE.
int32_t write_stream(FILE* f, const uint8_t* data, size_t len, int* err);

// One FILE to pack.
struct pack_job {
    const char* out;          // container name, or null for pack_out_name's
    const char* ext;          // header extension, or null for FILE's
    const char* dir;          // with out null: the containers' directory,
                              // or null for FILE's own
    FILE* to;                 // write here (standard output) instead
    bool force;               // replace an existing container
    int level;
};

// What became of it; filled as far as the packing got.
struct pack_info {
    char out[PACK_PATH_BUF];  // the container name ("" with job.to)
    char ext[4];              // the header extension
    bool no_ext;              // FILE has no extension: restored as BASE.dec
    char restored[NAME_BUF + 4];   // what the unpacker names the output, or ""
    uint64_t in_size;
    unsigned mode;            // FILE's permission bits
    size_t out_size;          // the container's bytes
    int err;                  // errno of a failure marked (errno)
    const char* claimed_by;   // the earlier FILE of the run whose container
                              // has this one's name, or null
};

// The unpacker's output name for a container named container: its base
// name, '.', the extension or "dec". Left "" for a base name it refuses.
void restored_name(const char* container, const char ext[4], const path_rules* rules,
                   char* out);

// Everything about FILE's names, before anything is written: the header's
// extension, the container's name and the name it is restored as into
// info, and 0 or the error that refuses FILE (PK_EXT_*, PK_NAME_*,
// PK_PATH_LONG, PK_SAME_FILE, PK_CLAIMED when info->claimed_by is set,
// PK_EXISTS). A null FILE is standard input, which has no name of its
// own: it goes to job->to or job->out.
int32_t pack_plan(const char* file, const pack_job* job, const path_rules* rules,
                  pack_info* info);

#endif
