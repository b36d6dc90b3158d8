#include "packer/args.h"

#include <cstring>

#include "common/status.h"
#include "codec/enc_qvzlz.h"
#include "container/container.h"

// Long options that stand for a short one.
struct long_opt {
    const char* name;
    char letter;
};

static const long_opt long_opts[] = {
    {"--fast", '1'},   {"--best", '9'},    {"--stdout", 'c'},     {"--force", 'f'},
    {"--test", 't'},   {"--list", 'l'},    {"--verbose", 'v'},    {"--quiet", 'q'},
    {"--help", 'h'},   {"--version", 'V'}, {"--decompress", 'd'}, {"--keep", 'k'},
};

char qvz_stdin[] = "-";

// The letters the parse has seen that decide the mode.
struct seen {
    bool test, list, decode;
};

// Applies one option letter that takes no value: 0, or ARG_UNKNOWN.
static int32_t flag(char c, qvz_args* a, seen* sn)
{
    if (c >= '1' && c <= '9') {
        a->level = c - '0';
        return ST_OK;
    }
    switch (c) {
    case 'c': a->to_stdout = true; break;
    case 'f': a->force = true; break;
    case 't': sn->test = true; break;
    case 'l': sn->list = true; break;
    case 'd': sn->decode = true; break;
    case 'k': break;   // FILE is always kept
    case 'v': a->verbose = true; break;
    case 'q': a->quiet = true; break;
    case 'h': a->help = true; break;
    case 'V': a->version = true; break;
    default: return ARG_UNKNOWN;
    }
    return ST_OK;
}

// -T's value: a count of 0 to QVZ_THREADS_MAX.
static int32_t threads(const char* v, qvz_args* a)
{
    int n = 0;
    for (const char* p = v; *p; p++) {
        if (*p < '0' || *p > '9' || n > QVZ_THREADS_MAX) {
            a->bad = v;
            return ARG_THREADS;
        }
        n = n * 10 + (*p - '0');
    }
    if (!*v || n > QVZ_THREADS_MAX) {
        a->bad = v;
        return ARG_THREADS;
    }
    a->threads = n;
    return ST_OK;
}

// The checks that need the whole command line.
static int32_t check(qvz_args* a, const seen* sn)
{
    if (sn->test && sn->list) {
        a->bad = "-t and -l";
        return ARG_CONFLICT;
    }
    if (a->out && a->to_stdout) {
        a->bad = "-o and -c";
        return ARG_CONFLICT;
    }
    if ((sn->test || sn->list) && (a->out || a->to_stdout || a->ext)) {
        a->bad = sn->test ? "-t and -o, -c or -e" : "-l and -o, -c or -e";
        return ARG_CONFLICT;
    }
    if (sn->decode && a->ext) {
        a->bad = "-d and -e";
        return ARG_CONFLICT;
    }
    if (a->exact && a->level != 9) {
        a->bad = "--exact and a level other than -9";
        return ARG_CONFLICT;
    }
    a->mode = sn->test ? MODE_TEST : sn->list ? MODE_LIST : sn->decode ? MODE_DECODE : MODE_PACK;
    // Standard input is a container to read, never a file to pack: its
    // name and size are what a container is made from.
    for (int k = 0; k < a->nfiles; k++)
        if (a->mode == MODE_PACK && a->files[k] == qvz_stdin) {
            a->bad = qvz_stdin;
            return ARG_STDIN;
        }
    static char* stdin_only[] = {qvz_stdin};
    if (a->nfiles == 0 && a->mode == MODE_DECODE) {
        a->files = stdin_only;
        a->nfiles = 1;
    }
    if (a->nfiles == 0)
        return ARG_NO_FILE;
    // One container per name; on standard output a second container would
    // follow the first, which the unpacker never reads. Decoded outputs on
    // standard output follow each other, as they do from zcat.
    if (a->nfiles > 1 && (a->out || (a->to_stdout && a->mode == MODE_PACK))) {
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
    seen sn = {};
    bool options = true;

    for (int k = 1; k < argc; k++) {
        char* arg = argv[k];
        if (!options || arg[0] != '-' || arg[1] == '\0') {
            // k >= nfiles + 1: never ahead
            a->files[a->nfiles++] = options && strcmp(arg, "-") == 0 ? qvz_stdin : arg;
            continue;
        }
        if (arg[1] == '-') {
            if (arg[2] == '\0') {
                options = false;
                continue;
            }
            if (strncmp(arg, "--threads=", 10) == 0) {
                if (threads(arg + 10, a) != ST_OK)
                    return ARG_THREADS;
                continue;
            }
            if (strcmp(arg, "--exact") == 0) {
                a->exact = true;
                a->level = 9;
                continue;
            }
            char letter = 0;
            for (const long_opt& l : long_opts)
                if (strcmp(arg, l.name) == 0)
                    letter = l.letter;
            if (!letter || flag(letter, a, &sn) != ST_OK) {
                a->bad = arg;
                return ARG_UNKNOWN;
            }
        } else {
            // A cluster: -9v, and -o/-e/-T take the rest or the next argument.
            for (const char* p = arg + 1; *p; p++) {
                if (*p == 'o' || *p == 'e' || *p == 'T') {
                    const char* value = p[1] ? p + 1 : k + 1 < argc ? argv[++k] : nullptr;
                    if (!value) {
                        a->bad = *p == 'o' ? "-o" : *p == 'e' ? "-e" : "-T";
                        return ARG_VALUE;
                    }
                    if (*p == 'T') {
                        if (threads(value, a) != ST_OK)
                            return ARG_THREADS;
                    } else {
                        (*p == 'o' ? a->out : a->ext) = value;
                    }
                    break;
                }
                if (flag(*p, a, &sn) != ST_OK) {
                    a->bad = arg;
                    return ARG_UNKNOWN;
                }
            }
        }
        if (a->help || a->version)
            return ST_OK;
    }
    return check(a, &sn);
}
