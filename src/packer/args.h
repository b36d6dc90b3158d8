// The packer's command line, parsed without getopt so that every compiler
// builds it the same way.
#ifndef UNQVZ_ARGS_H
#define UNQVZ_ARGS_H

#include <cstdint>
#include <cstdio>

#include "packer/codes.h"

enum qvz_mode { MODE_PACK, MODE_TEST, MODE_LIST, MODE_DECODE };

// A FILE operand "-" given as such (not after "--"): standard input. The
// operand is this very string, so a file named "-" stays a file.
extern char qvz_stdin[];
// The name standard input has in messages.
extern const char qvz_stdin_shown[];

// Thread counts: -T 0 is one per core.
constexpr int QVZ_THREADS_MAX = 256;

struct qvz_args {
    qvz_mode mode;
    int level;
    int threads;          // -T, 0 (one per core) by default
    bool exact;           // --exact: level 9, the whole stream in one parse
    bool recursive;       // -r: a directory FILE is the files of its tree
    bool to_stdout, force, verbose, quiet;
    bool rm;              // --rm: remove each FILE once its result is in place
    bool help, version;   // set: nothing else was looked at
    const char* out;      // -o, or null
    const char* ext;      // -e, or null
    const char* dir;      // -O, --output-dir: where the outputs go, or null
    char** files;         // the FILE operands, in order
    int nfiles;
    const char* bad;      // the argument a failure is about
};

// parse_args gives 0 or one of the ARG_ codes of codes.h.

// Fills a from argv[1 .. argc-1]: options may come before, between and
// after the FILEs, short ones combined (-9v, -oNAME, -T4), long ones
// shortened to any start that only one of them has (--dec), "--" ends
// them. The FILE pointers are gathered at the front of argv, which
// a->files then points into. With no FILE, a->files is standard input
// alone, but for -l and -r; standard input packed goes to standard output
// (a->to_stdout) unless -o. 0 or a code above.
int32_t parse_args(int argc, char** argv, qvz_args* a);

// The test of the number of FILEs, again for a list that grew after the
// parse (patterns expanded): 0 or ARG_ONE_FILE with a->bad.
int32_t check_count(qvz_args* a);

// Writes to f the long options that the option in arg ("--NAME" or
// "--NAME=VALUE") is the start of, each as '--name', space-separated.
void long_matches(const char* arg, FILE* f);

#endif
