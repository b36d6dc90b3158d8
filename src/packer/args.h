// The packer's command line, parsed without getopt so that every compiler
// builds it the same way.
#ifndef UNQVZ_ARGS_H
#define UNQVZ_ARGS_H

#include <cstdint>

#include "packer/codes.h"

enum qvz_mode { MODE_PACK, MODE_TEST, MODE_LIST, MODE_DECODE };

// A FILE operand "-" given as such (not after "--"): standard input. The
// operand is this very string, so a file named "-" stays a file.
extern char qvz_stdin[];

// Thread counts: -T 0 is one per core.
constexpr int QVZ_THREADS_MAX = 256;

struct qvz_args {
    qvz_mode mode;
    int level;
    int threads;          // -T, 0 (one per core) by default
    bool exact;           // --exact: level 9, the whole stream in one parse
    bool to_stdout, force, verbose, quiet;
    bool help, version;   // set: nothing else was looked at
    const char* out;      // -o, or null
    const char* ext;      // -e, or null
    char** files;         // the FILE operands, in order
    int nfiles;
    const char* bad;      // the argument a failure is about
};

// parse_args gives 0 or one of the ARG_ codes of codes.h.

// Fills a from argv[1 .. argc-1]: options may come before, between and
// after the FILEs, short ones combined (-9v, -oNAME, -T4), and "--" ends
// them. The FILE pointers are gathered at the front of argv, which
// a->files then points into; with -d and no FILE, a->files is standard
// input alone. 0 or a code above.
int32_t parse_args(int argc, char** argv, qvz_args* a);

#endif
