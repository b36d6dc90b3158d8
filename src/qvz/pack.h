// Making, testing and listing containers: the library under the packer.
//
// Everything here is held to one promise: a container that pack_file
// writes is one that the unpacker restores byte for byte. So it refuses
// what the unpacker could not restore, and verifies each stream before a
// byte of it is written.
#ifndef UNQVZ_PACK_H
#define UNQVZ_PACK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "container/qvz.h"
#include "codec/dec_stream.h"
#include "codec/enc_verify.h"
#include "files/unpacker.h"

// The packer's paths are not held to the unpacker's 255 bytes.
constexpr size_t PACK_PATH_BUF = 4096;

// Status codes of the packer, below the unpacker's. Those marked (errno)
// leave the reason in pack_info.err.
enum : int32_t {
    PK_OPEN = -701,           // FILE cannot be opened (errno)
    PK_NOT_REGULAR = -702,    // FILE is not a regular file
    PK_EMPTY = -703,          // FILE has 0 bytes
    PK_TOO_LARGE = -704,      // FILE is over QVZ_MAX_SIZE
    PK_CHANGED = -705,        // FILE changed while it was read
    PK_READ = -706,           // a read failed (errno)

    PK_PATH_LONG = -711,      // a path does not fit PACK_PATH_BUF
    PK_EXT_LONG = -712,       // FILE's extension has more than 3 bytes
    PK_EXT_BAD = -713,        // FILE's extension holds a byte check_ext refuses
    PK_NAME_LONG = -714,      // the container's base name has 64 bytes or more
    PK_SAME_FILE = -715,      // the container would replace FILE itself
    PK_EXISTS = -716,         // the container exists and force is off
    PK_NAME_BAD = -717,       // the unpacker cannot create the restored name
    PK_CLAIMED = -718,        // an earlier FILE of the run has that output

    PK_ENCODE = -722,         // the encoder failed
    PK_STREAM_LARGE = -723,   // the stream is over the limit
    PK_VERIFY = VERIFY_FAIL,  // the stream does not decode to the input

    PK_TEMP = -731,           // no temporary file in the target directory (errno)
    PK_WRITE = -732,          // a write, flush or close failed (errno)
    PK_RENAME = -733,         // the temporary file cannot be renamed (errno)

    // What the unpacker would fail with, for -t, -l and -d, besides the
    // header's reasons (HDR_*) and the decoder's codes (-504, -505).
    PK_ZERO = -744,           // a size of 0 (the unpacker: -503)
};

// The container name for FILE: its extension replaced by "qvz", beside it
// (x.tar.gz -> x.tar.qvz, data -> data.qvz). 0 or PK_PATH_LONG.
int32_t pack_out_name(const char* file, const path_rules* rules, char* out, size_t cap);

// Where an output lands, by identity: its directory's, and its last
// component as that directory compares names (folded where it folds case,
// as told by probe, an existing file there). Two outputs of one run with
// one place would be one file.
struct out_place {
    plat_dir_id dir;
    char name[256];   // cut to fit: a longer one is refused for its length
};
void place_of(const char* out, const char* probe, out_place* p);
bool same_place(const out_place* a, const out_place* b);

// The header's extension for FILE, or ext_opt when given (already checked
// by the caller): 0 with ext filled (NUL-padded), 1 when FILE has no
// extension (ext all NUL: the unpacker names the output BASE.dec), or
// PK_EXT_LONG, PK_EXT_BAD.
int32_t pack_ext(const char* file, const char* ext_opt, const path_rules* rules, char ext[4]);

// 0 when the unpacker accepts container's last component as an entry name,
// PK_NAME_LONG when its base name has 64 bytes or more (or the component
// 256 or more): the unpacker would stop with its -102 (-101) message.
int32_t pack_check_name(const char* container, const path_rules* rules);

// 0 when size is one the container can hold: 1 to QVZ_MAX_SIZE bytes.
int32_t pack_check_size(uint64_t size);

// Opens path, a regular file of at most QVZ_MAX_SIZE bytes (else
// PK_OPEN, PK_NOT_REGULAR, PK_TOO_LARGE), that is not the open stream
// not_into (PK_SAME_FILE; may be null), and describes it.
int32_t pack_open(const char* path, FILE* not_into, FILE** f, plat_stat* st, int* err);
// After got bytes of f were read into b from its start: 0 when they are
// the whole file as it was when opened (was) and it did not change while
// read; else PK_CHANGED, PK_READ, or PK_EMPTY for an empty file.
int32_t pack_read_end(FILE* f, const plat_stat* was, const uint8_t* b, size_t got, int* err);
// Its steps, for readers of a file in pieces on several threads: whether f
// still holds b[0 .. len) at offset at, read again through scratch (cap
// bytes); and once every byte was read twice, whether the file has no byte
// more and its size and times are as when opened (0, PK_CHANGED, PK_READ,
// PK_EMPTY).
bool pack_same_at(FILE* f, const uint8_t* b, size_t len, uint64_t at, uint8_t* scratch,
                  size_t cap);
int32_t pack_read_final(FILE* f, const plat_stat* was, int* err);

// Reads the regular file path whole into a new buffer (*buf, *n; free it),
// and gives its permission bits. Refuses a file over QVZ_MAX_SIZE before
// reading, one whose size or times change while it is read, and one that
// is the open stream not_into (standard output; may be null).
int32_t pack_read(const char* path, FILE* not_into, uint8_t** buf, size_t* n, unsigned* mode,
                  int* err);

// Progress of one file: done of total input bytes; done == total once at
// the end.
struct pack_progress {
    void (*report)(void* ctx, uint64_t done, uint64_t total);
    void* ctx;
};

// Encodes src into a new container (*out, *len; free it): header, then a
// stream of at most max_stream bytes (QVZ_MAX_SIZE, or less in tests),
// verified. progress may be null.
int32_t make_qvz(const uint8_t* src, size_t n, const char ext[4], int level, uint32_t max_stream,
                 const pack_progress* progress, uint8_t** out, size_t* len);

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
int32_t out_commit(pack_out* o, const char* path, const uint8_t* data, size_t len, bool force,
                   int* err);
// The same once the bytes are written to o->t.f.
int32_t out_finish(pack_out* o, const char* path, bool force, int* err);
void out_abort(pack_out* o);

// Writes data to f (standard output) and flushes it: 0 or PK_WRITE.
int32_t write_stream(FILE* f, const uint8_t* data, size_t len, int* err);

// One FILE to pack.
struct pack_job {
    const char* out;          // container name, or null for pack_out_name's
    const char* ext;          // header extension, or null for FILE's
    FILE* to;                 // write here (standard output) instead
    bool force;               // replace an existing container
    int level;
    const pack_progress* progress;
};

// What became of it; filled as far as pack_file got.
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

// Everything about FILE's names, before anything is written: the header's
// extension, the container's name and the name it is restored as into
// info, and 0 or the error that refuses FILE (PK_EXT_*, PK_NAME_*,
// PK_PATH_LONG, PK_SAME_FILE, PK_CLAIMED when info->claimed_by is set,
// PK_EXISTS).
int32_t pack_plan(const char* file, const pack_job* job, const path_rules* rules,
                  pack_info* info);

// Packs FILE as the job says. 0, or one of the codes above; nothing is
// written on failure.
int32_t pack_file(const char* file, const pack_job* job, pack_info* info);

// Reads the container at path (or from given, standard input, which has
// no name) as the unpacker would: its header into h (0, or PK_OPEN,
// PK_NOT_REGULAR, HDR_SHORT, HDR_MAGIC, HDR_SIZE); with decode, also decodes
// it in pieces (PK_ZERO, ERR_BAD_REF, ERR_OVERRUN, PK_READ) and checks the
// names (PK_NAME_LONG, PK_NAME_BAD), the restored one into restored
// (NAME_BUF + 4 bytes).
int32_t test_qvz(unpacker* u, const char* path, FILE* given, bool decode,
                 const path_rules* rules, qvz_header* h, char* restored, int* err);

// The outputs of a qvz -d run so far, with the container of each.
struct decode_claims {
    out_place* at;
    const char** by;
    size_t n, cap;
};

// One container to decode, as qvz -d does.
struct decode_job {
    const char* out;         // -o NAME, or null
    FILE* to;                // write here (standard output) instead, or null
    bool force;              // replace an existing file
    decode_claims* claims;   // earlier outputs of the run, or null
};

struct decode_info {
    char out[PACK_PATH_BUF];       // the output's name ("" on standard output)
    char restored[NAME_BUF + 4];   // the unpacker's name for it, or ""
    uint64_t in_size, out_size;    // the container's bytes, the decoded ones
    int err;
    const char* claimed_by;        // the earlier container with this output
};

// Decodes the container at path (or from given, standard input, written
// to standard output) to the name the unpacker gives it, but beside it;
// or as job says. Through a temporary file renamed into place when
// complete, which takes the container's permission bits; nothing is left
// on failure. An output whose place an earlier container of the run has in
// job->claims is refused, with force too (PK_CLAIMED); one whose name is
// known is added there (ERR_NO_MEM when it cannot be). 0, or the codes of
// test_qvz and PK_CLAIMED, PK_EXISTS, PK_SAME_FILE, PK_PATH_LONG, PK_TEMP,
// PK_WRITE, PK_RENAME.
int32_t decode_file(unpacker* u, const char* path, FILE* given, const decode_job* job,
                    decode_info* info);
void claims_free(decode_claims* c);

#endif
