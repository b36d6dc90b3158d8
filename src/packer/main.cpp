// qvz: packs files into containers that unqvz restores; tests and lists
// containers.
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/status.h"
#include "packer/args.h"
#include "packer/messages.h"
#include "packer/packrun.h"
#include "packer/restore.h"
#include "platform/platform.h"

#ifndef QVZ_VERSION
#define QVZ_VERSION "0"
#endif

enum { EXIT_OK = 0, EXIT_ERROR = 1, EXIT_WARNING = 2 };

static const char usage_text[] =
    "Usage: qvz [OPTION]... FILE...\n"
    "   or: qvz -d [OPTION]... [FILE]...\n"
    "Pack each FILE into a container beside it, FILE's extension replaced by\n"
    ".qvz, that unqvz restores; FILE itself is kept. With -d, decode each\n"
    "container FILE beside it, under the name unqvz gives it; with no FILE,\n"
    "or when FILE is -, from standard input to standard output.\n"
    "\n"
    "  -1 .. -9     compression level: -1 fast, -9 the smallest (default -6)\n"
    "  --fast       -1\n"
    "  --best       -9\n"
    "  -T N, --threads=N  N threads (default 0: one per core); the stream is\n"
    "               the same for every N, made in segments of 2 MiB; at -9\n"
    "               the smallest for each segment\n"
    "  --exact      -9 over the whole stream in one parse on one thread: the\n"
    "               smallest stream the format can express for FILE\n"
    "  -o NAME      write the container to NAME (one FILE only)\n"
    "  -c, --stdout write the container to standard output (one FILE only)\n"
    "  -e EXT       store EXT (1 to 3 bytes) as the extension to restore\n"
    "  -d, --decompress  decode containers\n"
    "  -k, --keep   keep FILE (always)\n"
    "  -f, --force  replace an existing output; write a container to a terminal\n"
    "  -t, --test   test containers: decode each as unqvz would, writing nothing\n"
    "  -l, --list   list containers: extension, sizes, ratio\n"
    "  -v, --verbose  report each file's ratio\n"
    "  -q, --quiet  no warnings\n"
    "  -h, --help   this help\n"
    "  -V, --version  the version\n"
    "  --           the arguments that follow are FILEs\n"
    "\n"
    "Exit status: 0 all good, 1 an error, 2 warnings only.\n";

// A run-wide failure, with nothing to name.
static const msg_detail none = {};

static void usage_error(int32_t code, const qvz_args* a)
{
    msg_detail d = {};
    d.bad = a->bad;
    say(nullptr, code, WHEN_PARSING, &d);
    fprintf(stderr, "Try 'qvz --help' for more information.\n");
}

// The progress line, on a terminal only, for files above 8 MiB.
struct progress_line {
    bool on;
    std::chrono::steady_clock::time_point start, last;
    bool shown;
};

static void clear_progress(progress_line* p)
{
    if (p->shown)
        fprintf(stderr, "\r%*s\r", 79, "");
    p->shown = false;
}

// The whole run's progress, named after the FILE in work; called by the
// run on this thread only.
static void show_progress(void* ctx, const char* name, uint64_t done, uint64_t total)
{
    progress_line* p = static_cast<progress_line*>(ctx);
    if (!p->on || total <= (8u << 20))
        return;
    auto now = std::chrono::steady_clock::now();
    if (done >= total) {
        clear_progress(p);
        return;
    }
    if (p->shown && now - p->last < std::chrono::milliseconds(200))
        return;
    double secs = std::chrono::duration<double>(now - p->start).count();
    double mbps = secs > 0 ? double(done) / 1e6 / secs : 0;
    fprintf(stderr, "\rqvz: %.50s: %3u%% %7.1f MB/s", name,
            static_cast<unsigned>(done * 100 / total), mbps);
    fflush(stderr);
    p->shown = true;
    p->last = now;
}

static double percent(uint64_t part, uint64_t whole)
{
    return whole ? 100.0 * double(part) / double(whole) : 0;
}

struct pack_report {
    const qvz_args* a;
    progress_line* line;
    int status;
};

// Each FILE's messages, in their order, as one thread gives them.
static void report_file(void* ctx, int k, int32_t r, const pack_info* info)
{
    pack_report* rep = static_cast<pack_report*>(ctx);
    const qvz_args* a = rep->a;
    const char* file = a->files[k];
    clear_progress(rep->line);
    if (r != ST_OK) {
        msg_detail d = {info->out, info->restored, info->claimed_by, nullptr, info->err};
        say(file, r, WHEN_PACKING, &d);
        rep->status = EXIT_ERROR;
        return;
    }
    if (info->no_ext) {
        if (!a->quiet)
            fprintf(stderr,
                    "qvz: %s: warning: no extension: the unpacker will restore it as "
                    "%s (use -e EXT)\n",
                    file, info->restored[0] ? info->restored : "BASE.dec");
        if (rep->status == EXIT_OK)
            rep->status = EXIT_WARNING;
    }
    if (a->verbose)
        fprintf(stderr, "qvz: %s: %llu -> %llu bytes (%.2f%%)%s%s\n", file,
                static_cast<unsigned long long>(info->in_size),
                static_cast<unsigned long long>(info->out_size),
                percent(info->out_size, info->in_size), info->out[0] ? " -> " : "", info->out);
}

static int pack_all(const qvz_args* a)
{
    progress_line line = {plat_is_tty(stderr) != 0, std::chrono::steady_clock::now(), {}, false};
    pack_report rep = {a, &line, EXIT_OK};
    pack_run_job rj;
    rj.job = {a->out, a->ext, a->to_stdout ? stdout : nullptr, a->force, a->level};
    rj.exact = a->exact;
    rj.max_stream = 0;
    rj.threads = a->threads ? unsigned(a->threads) : plat_cpu_count();
    rj.progress = show_progress;
    rj.ctx = &line;
    if (pack_run(a->files, a->nfiles, &rj, report_file, &rep) != ST_OK) {
        say(nullptr, ERR_NO_MEM, WHEN_PACKING, &none);
        return EXIT_ERROR;
    }
    return rep.status;
}

// Standard output is the result of -t, -l, -h and -V: every write is
// checked, and the reason of the first failure kept.
static int out_errno;

static void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void out(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (vprintf(fmt, ap) < 0 && !out_errno)
        out_errno = errno ? errno : EIO;
    va_end(ap);
}

// The flush and the error flag too; a failure is exit status 1.
static int finish_out(int status)
{
    if (fflush(stdout) != 0 && !out_errno)
        out_errno = errno ? errno : EIO;
    if (ferror(stdout) && !out_errno)
        out_errno = EIO;
    if (!out_errno)
        return status;
    msg_detail d = {"", nullptr, nullptr, nullptr, out_errno};
    say(nullptr, PK_WRITE, WHEN_PACKING, &d);
    return EXIT_ERROR;
}

// The name a FILE operand shows in messages.
static const char* shown(const char* file)
{
    return file == qvz_stdin ? "(stdin)" : file;
}

static int decode_all(const qvz_args* a, unpacker* u)
{
    int status = EXIT_OK;
    decode_claims claims = {};
    decode_job job = {a->out, a->to_stdout ? stdout : nullptr, a->force, &claims};
    for (int k = 0; k < a->nfiles; k++) {
        const char* file = a->files[k];
        decode_info info;
        int32_t r = decode_file(u, file, file == qvz_stdin ? stdin : nullptr, &job, &info);
        if (r != ST_OK) {
            msg_detail d = {info.out, info.restored, info.claimed_by, nullptr, info.err};
            say(shown(file), r, WHEN_DECODING, &d);
            status = EXIT_ERROR;
        } else if (a->verbose) {
            fprintf(stderr, "qvz: %s: %llu -> %llu bytes%s%s\n", shown(file),
                    static_cast<unsigned long long>(info.in_size),
                    static_cast<unsigned long long>(info.out_size), info.out[0] ? " -> " : "",
                    info.out);
        }
    }
    claims_free(&claims);
    return status;
}

static int test_all(const qvz_args* a, unpacker* u)
{
    int status = EXIT_OK;
    const path_rules* rules = plat_path_rules();
    if (a->mode == MODE_LIST)
        out("%-4s %12s %12s %7s  %s\n", "ext", "packed", "unpacked", "ratio", "name");
    for (int k = 0; k < a->nfiles; k++) {
        const char* file = a->files[k];
        qvz_header h;
        int err = 0;
        char restored[NAME_BUF + 4];
        FILE* given = file == qvz_stdin ? stdin : nullptr;
        int32_t r = test_qvz(u, file, given, a->mode == MODE_TEST, rules, &h, restored, &err);
        if (r != ST_OK) {
            msg_detail d = {nullptr, restored, nullptr, nullptr, err};
            say(shown(file), r, WHEN_TESTING, &d);
            status = EXIT_ERROR;
        } else if (a->mode == MODE_TEST) {
            out("%s: OK\n", shown(file));
        } else {
            // The extension as the unpacker reads it: up to 3 bytes.
            char ext[4] = {h.ext[0], h.ext[1], h.ext[2], '\0'};
            uint64_t packed = uint64_t(h.packed_size) + QVZ_HEADER_SIZE;
            out("%-4s %12llu %12llu %6.1f%%  %s\n",
                check_ext(ext, 4) == ST_OK ? ext : "(dec)",
                static_cast<unsigned long long>(packed),
                static_cast<unsigned long long>(h.unpacked_size), percent(packed, h.unpacked_size),
                shown(file));
        }
    }
    return status;
}

int main(int argc, char** argv)
{
    plat_start(PLAT_PIPE_ENDS);
    qvz_args a;
    int32_t r = parse_args(argc, argv, &a);
    if (r != ST_OK) {
        usage_error(r, &a);
        return EXIT_ERROR;
    }
    if (a.help) {
        out("%s", usage_text);
        return finish_out(EXIT_OK);
    }
    if (a.version) {
        out("qvz %s\n", QVZ_VERSION);
        return finish_out(EXIT_OK);
    }
    if (a.mode != MODE_PACK) {
        unpacker* u = unpacker_new();
        if (!u) {
            say(nullptr, ERR_NO_MEM, WHEN_PACKING, &none);
            return EXIT_ERROR;
        }
        bool reads_stdin = false;
        for (int k = 0; k < a.nfiles; k++)
            reads_stdin = reads_stdin || a.files[k] == qvz_stdin;
        if (reads_stdin && plat_binary(stdin) != 0) {
            fprintf(stderr, "qvz: cannot put standard input into binary mode\n");
            unpacker_free(u);
            return EXIT_ERROR;
        }
        int status;
        if (a.mode == MODE_DECODE) {
            // Decoded bytes go to standard output as they are.
            if ((a.to_stdout || reads_stdin) && plat_binary(stdout) != 0) {
                fprintf(stderr, "qvz: cannot put standard output into binary mode\n");
                unpacker_free(u);
                return EXIT_ERROR;
            }
            status = decode_all(&a, u);
        } else {
            status = finish_out(test_all(&a, u));
        }
        unpacker_free(u);
        return status;
    }

    if (a.to_stdout) {
        if (!a.force && plat_is_tty(stdout)) {
            fprintf(stderr, "qvz: a container is not written to a terminal; use -f to force\n");
            return EXIT_ERROR;
        }
        if (plat_binary(stdout) != 0) {
            fprintf(stderr, "qvz: cannot put standard output into binary mode\n");
            return EXIT_ERROR;
        }
    }
    return pack_all(&a);
}
