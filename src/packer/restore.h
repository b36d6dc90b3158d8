// qvz -t, -l and -d: containers read, tested and decoded as the unpacker
// reads them.
#ifndef UNQVZ_RESTORE_H
#define UNQVZ_RESTORE_H

#include <cstdint>
#include <cstdio>

#include "files/entry.h"
#include "packer/pack.h"

// Reads the container at path (or from given, standard input, which has
// no name) as the unpacker would: its header into h (0, or PK_OPEN,
// PK_NOT_REGULAR, QVZ_ERR_SHORT, QVZ_ERR_MAGIC, QVZ_ERR_SIZE); with decode, also decodes
// it in pieces (PK_ZERO, ERR_BAD_REF, ERR_OVERRUN, PK_READ) and checks the
// names (PK_NAME_LONG, PK_NAME_BAD), the restored one into restored
// (NAME_BUF + 4 bytes).
int32_t test_qvz(fdec* u, const char* path, FILE* given, bool decode,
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
// complete, which takes the container's permission bits and its
// modification and access times; nothing is left on failure. An output whose place an earlier container of the run has in
// job->claims is refused, with force too (PK_CLAIMED); one whose name is
// known is added there (ERR_NO_MEM when it cannot be). 0, or the codes of
// test_qvz and PK_CLAIMED, PK_EXISTS, PK_SAME_FILE, PK_PATH_LONG, PK_TEMP,
// PK_WRITE, PK_RENAME.
int32_t decode_file(fdec* u, const char* path, FILE* given, const decode_job* job,
                    decode_info* info);
void claims_free(decode_claims* c);

#endif
