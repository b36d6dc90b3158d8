// qvz -t, -l and -d: containers read, tested and decoded as the unpacker
// reads them.
#ifndef UNQVZ_RESTORE_H
#define UNQVZ_RESTORE_H

#include <cstdint>
#include <cstdio>

#include "files/entry.h"
#include "packer/pack.h"

// What test_qvz found.
struct test_info {
    qvz_header h;
    char restored[NAME_BUF + 4];   // the unpacker's name for it, or ""
    uint64_t size;                 // the container's bytes, the file's size
    uint64_t after;                // with decode: the bytes after the stream
                                   // when one of them is not 0, else 0
    int err;
};

// Reads the container at path (or from given, standard input, which has
// no name) as the unpacker would: its header (0, or PK_OPEN,
// PK_NOT_REGULAR, QVZ_ERR_SHORT, QVZ_ERR_MAGIC, QVZ_ERR_SIZE) and the
// name it restores to; without decode the size of what it holds too
// (standard input read to its end), with decode also the stream in pieces
// (PK_ZERO, ERR_BAD_REF, ERR_OVERRUN, PK_READ), then what follows it to
// the end, and the names as the unpacker checks them (PK_NAME_LONG,
// PK_NAME_BAD).
int32_t test_qvz(fdec* u, const char* path, FILE* given, bool decode,
                 const path_rules* rules, test_info* info);

// --rm: whether the container committed at path gives back data[0 .. n)
// as the unpacker reads it: 0, PK_NOT_BACK (a header or byte that is not
// data's), or PK_BACK_READ (errno in *err) when it cannot be read back.
int32_t check_container(fdec* u, const char* path, const uint8_t* data, size_t n, int* err);

// The outputs of a qvz -d run so far, with the container of each.
struct decode_claims {
    out_place* at;
    const char** by;
    size_t n, cap;
};

// One container to decode, as qvz -d does.
struct decode_job {
    const char* out;         // -o NAME, or null
    const char* dir;         // with out null: the outputs' directory, or
                             // null for beside the container
    FILE* to;                // write here (standard output) instead, or null
    bool force;              // replace an existing file
    bool rm;                 // remove the container once its output is in
                             // place and nothing was told of it
    decode_claims* claims;   // earlier outputs of the run, or null
};

struct decode_info {
    char out[PACK_PATH_BUF];       // the output's name ("" on standard output)
    char restored[NAME_BUF + 4];   // the unpacker's name for it, or ""
    uint64_t in_size, out_size;    // the container's bytes, the decoded ones
    uint64_t after;                // as test_info's
    int err;
    const char* claimed_by;        // the earlier container with this output
};

// Decodes the container at path (or from given, standard input, written
// to standard output) to the name the unpacker gives it, but beside it
// (or in job->dir); or as job says. Through a temporary file renamed into place when
// complete, which takes the container's permission bits and its
// modification and access times; nothing is left on failure. An output whose place an earlier container of the run has in
// job->claims is refused, with force too (PK_CLAIMED); one whose name is
// known is added there (ERR_NO_MEM when it cannot be). 0, or the codes of
// test_qvz and PK_CLAIMED, PK_EXISTS, PK_SAME_FILE, PK_PATH_LONG, PK_TEMP,
// PK_WRITE, PK_RENAME; with job->rm then PK_RM_CHANGED or PK_RM (errno).
int32_t decode_file(fdec* u, const char* path, FILE* given, const decode_job* job,
                    decode_info* info);
void claims_free(decode_claims* c);

#endif
