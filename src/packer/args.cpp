#include "packer/args.h"

#include <cstring>

#include "common/status.h"
#include "codec/enc_qvzlz.h"
#include "container/container.h"

// The long options, without their "--": each stands for a short one,
// those with a value for theirs (-T, -o, -e, -O), and --exact and --rm for
// none: a letter no short option has.
struct long_opt {
    const char* name;
    char letter;
};

constexpr char LONG_EXACT = 1, LONG_RM = 2;

static const long_opt long_opts[] = {
    {"fast", '1'},        {"best", '9'},    {"stdout", 'c'},    {"force", 'f'},
    {"test", 't'},        {"list", 'l'},    {"verbose", 'v'},   {"quiet", 'q'},
    {"help", 'h'},        {"version", 'V'}, {"decompress", 'd'}, {"keep", 'k'},
    {"recursive", 'r'},   {"threads", 'T'}, {"exact", LONG_EXACT}, {"rm", LONG_RM},
    {"output", 'o'},      {"ext", 'e'},     {"output-dir", 'O'},
};
constexpr int NO_LONG = -1, AMBIGUOUS = -2;

// The long option that the len bytes at name spell or start, as
// getopt_long takes them: its index, NO_LONG or AMBIGUOUS.
static int find_long(const char* name, size_t len)
{
    int found = NO_LONG;
    if (len == 0)
        return NO_LONG;
    for (int k = 0; k < int(sizeof long_opts / sizeof long_opts[0]); k++) {
        const char* l = long_opts[k].name;
        if (strncmp(l, name, len) != 0)
            continue;
        if (l[len] == '\0')
            return k;   // spelled out: never ambiguous
        found = found == NO_LONG ? k : AMBIGUOUS;
    }
    return found;
}

// The name of "--NAME[=VALUE]" and its length.
static size_t long_name(const char* arg, const char** name)
{
    *name = arg + 2;
    const char* eq = strchr(*name, '=');
    return eq ? size_t(eq - *name) : strlen(*name);
}

void long_matches(const char* arg, FILE* f)
{
    const char* name;
    size_t len = long_name(arg, &name);
    const char* sep = "";
    for (const long_opt& l : long_opts)
        if (len > 0 && strncmp(l.name, name, len) == 0) {
            fprintf(f, "%s'--%s'", sep, l.name);
            sep = " ";
        }
}

char qvz_stdin[] = "-";
const char qvz_stdin_shown[] = "(stdin)";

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
    case 'k': a->rm = false; break;   // the later of -k and --rm wins
    case 'v': a->verbose = true; break;
    case 'q': a->quiet = true; break;
    case 'r': a->recursive = true; break;
    case 'h': a->help = true; break;
    case 'V': a->version = true; break;
    default: return ARG_UNKNOWN;
    }
    return ST_OK;
}

// -T's value: a count of 0 to QVZ_THREADS_MAX.
static int32_t threads(const char* v, qvz_args* a)
{
    a->bad = v;
    int n = 0;
    for (const char* p = v; *p; p++) {
        if (*p < '0' || *p > '9' || n > QVZ_THREADS_MAX)
            return ARG_THREADS;
        n = n * 10 + (*p - '0');
    }
    if (!*v || n > QVZ_THREADS_MAX)
        return ARG_THREADS;
    a->threads = n;
    return ST_OK;
}

int32_t check_count(qvz_args* a)
{
    // One container per name; on standard output a second container would
    // follow the first, which the unpacker never reads. Decoded outputs on
    // standard output follow each other, as they do from zcat.
    if (a->nfiles > 1 && (a->out || (a->to_stdout && a->mode == MODE_PACK))) {
        a->bad = a->out ? "-o" : "-c";
        return ARG_ONE_FILE;
    }
    return ST_OK;
}

// An option's value: -T's count, -o's name ("-" is standard output), -e's
// extension, -O's directory. 0 or ARG_THREADS.
static int32_t value_of(char letter, const char* v, qvz_args* a)
{
    switch (letter) {
    case 'T': return threads(v, a);
    case 'o':
        a->out = strcmp(v, "-") == 0 ? nullptr : v;
        a->to_stdout = a->out == nullptr;
        break;
    case 'e': a->ext = v; break;
    default: a->dir = v; break;
    }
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
    // Nothing to remove once the result is in a pipe, or for a test.
    if (a->rm && (a->to_stdout || sn->test || sn->list)) {
        a->bad = "--rm and -c, -t or -l";
        return ARG_CONFLICT;
    }
    if (a->dir && (a->out || a->to_stdout || sn->test || sn->list)) {
        a->bad = "--output-dir and -o, -c, -t or -l";
        return ARG_CONFLICT;
    }
    if (a->exact && a->level != 9) {
        a->bad = "--exact and a level other than -9";
        return ARG_CONFLICT;
    }
    // A tree is packed into containers beside its files, each with its own
    // extension.
    if (a->recursive && (sn->test || sn->list || sn->decode)) {
        a->bad = "-r and -d, -t or -l";
        return ARG_CONFLICT;
    }
    if (a->recursive && (a->out || a->to_stdout || a->ext)) {
        a->bad = "-r and -o, -c or -e";
        return ARG_CONFLICT;
    }
    a->mode = sn->test ? MODE_TEST : sn->list ? MODE_LIST : sn->decode ? MODE_DECODE : MODE_PACK;
    // Standard input has no name to pack beside, and is read whole first.
    for (int k = 0; k < a->nfiles; k++) {
        if (a->files[k] != qvz_stdin || a->mode != MODE_PACK)
            continue;
        if (a->recursive) {
            a->bad = "-r and -";
            return ARG_CONFLICT;
        }
        if (a->nfiles > 1) {
            a->bad = qvz_stdin;
            return ARG_STDIN;
        }
    }
    static char* stdin_only[] = {qvz_stdin};
    if (a->nfiles == 0 && a->mode != MODE_LIST && !a->recursive) {
        a->files = stdin_only;
        a->nfiles = 1;
    }
    if (a->nfiles == 0)
        return ARG_NO_FILE;
    if (a->mode == MODE_PACK && a->files[0] == qvz_stdin && !a->out)
        a->to_stdout = true;
    int32_t r = check_count(a);
    if (r != ST_OK)
        return r;
    // Checked here, by the unpacker's own test, so that no FILE is packed
    // with an extension that would come back as "dec".
    if (a->ext && check_ext(a->ext, 4) != ST_OK) {
        a->bad = a->ext;
        return ARG_EXT;
    }
    return ST_OK;
}

// One long option, "--NAME" or "--NAME=VALUE"; --threads takes the next
// argument when it has no "=". 0 or a code, with a->bad.
static int32_t long_option(int argc, char** argv, int* k, qvz_args* a, seen* sn)
{
    const char* arg = argv[*k];
    const char* name;
    size_t len = long_name(arg, &name);
    const char* eq = name[len] == '=' ? name + len + 1 : nullptr;
    int at = find_long(name, len);
    if (at == AMBIGUOUS) {
        a->bad = arg;
        return ARG_AMBIGUOUS;
    }
    char letter = at >= 0 ? long_opts[at].letter : 0;
    if (at >= 0 && strchr("ToeO", letter)) {
        const char* value = eq ? eq : *k + 1 < argc ? argv[++*k] : nullptr;
        if (!value) {
            a->bad = letter == 'T'   ? "--threads"
                     : letter == 'o' ? "--output"
                     : letter == 'e' ? "--ext"
                                     : "--output-dir";
            return ARG_VALUE;
        }
        return value_of(letter, value, a);
    }
    if (at < 0 || eq) {
        a->bad = arg;
        return ARG_UNKNOWN;
    }
    if (letter == LONG_EXACT) {
        a->exact = true;
        a->level = 9;
        return ST_OK;
    }
    if (letter == LONG_RM) {
        a->rm = true;
        return ST_OK;
    }
    return flag(letter, a, sn);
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
            int32_t r = long_option(argc, argv, &k, a, &sn);
            if (r != ST_OK)
                return r;
        } else {
            // A cluster: -9v, and -o/-e/-T/-O take the rest or the next
            // argument.
            for (const char* p = arg + 1; *p; p++) {
                if (strchr("oeTO", *p)) {
                    const char* value = p[1] ? p + 1 : k + 1 < argc ? argv[++k] : nullptr;
                    if (!value) {
                        static const char* const named[] = {"-o", "-e", "-T", "-O"};
                        a->bad = named[strchr("oeTO", *p) - "oeTO"];
                        return ARG_VALUE;
                    }
                    if (value_of(*p, value, a) != ST_OK)
                        return ARG_THREADS;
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
