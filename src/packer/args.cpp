#include "packer/args.h"

#include <cstring>

#include "cli/status.h"
#include "codec/enc_qvzlz.h"
#include "container/qvz.h"

// Long options that stand for a short one.
struct long_opt {
    const char* name;
    char letter;
};

static const long_opt long_opts[] = {
    {"--fast", '1'},   {"--best", '9'},    {"--stdout", 'c'}, {"--force", 'f'},
    {"--test", 't'},   {"--list", 'l'},    {"--verbose", 'v'}, {"--quiet", 'q'},
    {"--help", 'h'},   {"--version", 'V'},
};

// Applies one option letter that takes no value: 0, or ARG_UNKNOWN.
static int32_t flag(char c, qvz_args* a, bool* test, bool* list)
{
    if (c >= '1' && c <= '9') {
        a->level = c - '0';
        return ST_OK;
    }
    switch (c) {
    case 'c': a->to_stdout = true; break;
    case 'f': a->force = true; break;
    case 't': *test = true; break;
    case 'l': *list = true; break;
    case 'v': a->verbose = true; break;
    case 'q': a->quiet = true; break;
    case 'h': a->help = true; break;
    case 'V': a->version = true; break;
    default: return ARG_UNKNOWN;
    }
    return ST_OK;
}

// The checks that need the whole command line.
static int32_t check(qvz_args* a, bool test, bool list)
{
    if (test && list) {
        a->bad = "-t and -l";
        return ARG_CONFLICT;
    }
    if (a->out && a->to_stdout) {
        a->bad = "-o and -c";
        return ARG_CONFLICT;
    }
    if ((test || list) && (a->out || a->to_stdout || a->ext)) {
        a->bad = test ? "-t and -o, -c or -e" : "-l and -o, -c or -e";
        return ARG_CONFLICT;
    }
    a->mode = test ? MODE_TEST : list ? MODE_LIST : MODE_PACK;
    if (a->nfiles == 0)
        return ARG_NO_FILE;
    // One container per name; on standard output a second container would
    // follow the first, which the unpacker never reads.
    if (a->nfiles > 1 && (a->out || a->to_stdout)) {
        a->bad = a->out ? "-o" : "-c";
        return ARG_ONE_FILE;
    }
    // Checked here, by the unpacker's own test, so that no FILE is packed
    // with an extension that would come back as "dec".
    if (a->ext && check_ext(a->ext, 4) != ST_OK) {
        a->bad = a->ext;
        return ARG_EXT;
    }
    return ST_OK;
}

int32_t parse_args(int argc, char** argv, qvz_args* a)
{
    memset(a, 0, sizeof *a);
    a->mode = MODE_PACK;
    a->level = ENC_LEVEL_DEFAULT;
    a->files = argv + 1;
    bool test = false, list = false, options = true;

    for (int k = 1; k < argc; k++) {
        char* arg = argv[k];
        if (!options || arg[0] != '-' || arg[1] == '\0') {
            if (strcmp(arg, "-") == 0 && options) {
                a->bad = arg;
                return ARG_STDIN;
            }
            a->files[a->nfiles++] = arg;   // k >= nfiles + 1: never ahead
            continue;
        }
        if (arg[1] == '-') {
            if (arg[2] == '\0') {
                options = false;
                continue;
            }
            char letter = 0;
            for (const long_opt& l : long_opts)
                if (strcmp(arg, l.name) == 0)
                    letter = l.letter;
            if (!letter || flag(letter, a, &test, &list) != ST_OK) {
                a->bad = arg;
                return ARG_UNKNOWN;
            }
        } else {
            // A cluster: -9v, and -o/-e take the rest or the next argument.
            for (const char* p = arg + 1; *p; p++) {
                if (*p == 'o' || *p == 'e') {
                    const char* value = p[1] ? p + 1 : k + 1 < argc ? argv[++k] : nullptr;
                    if (!value) {
                        a->bad = *p == 'o' ? "-o" : "-e";
                        return ARG_VALUE;
                    }
                    (*p == 'o' ? a->out : a->ext) = value;
                    break;
                }
                if (flag(*p, a, &test, &list) != ST_OK) {
                    a->bad = arg;
                    return ARG_UNKNOWN;
                }
            }
        }
        if (a->help || a->version)
            return ST_OK;
    }
    return check(a, test, list);
}
