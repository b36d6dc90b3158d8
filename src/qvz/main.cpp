// qvz: packs files into containers that unqvz restores; tests and lists
// containers.
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/status.h"
#include "qvz/pack.h"
#include "qvz/args.h"
#include "qvz/packrun.h"
#include "platform/platform.h"

#ifndef QVZ_VERSION
// Used only when the build defines no QVZ_VERSION; -V then prints "qvz 0".
#define QVZ_VERSION "0"
#endif

// The numbers do not rank by severity: an error is 1 and a warning 2, so two statuses cannot be
// merged by taking the larger. report_file lets an error overwrite anything and a warning
// overwrite only EXIT_OK.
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

// errno's text, or nothing for a failure that set none.
static const char* why(int err)
{
    return err ? strerror(err) : "unknown error";
}

// Relies on parse_args having left the offending text in a->bad for the codes that print it. A
// code without a case here still gets the closing hint.
static void usage_error(int32_t code, const qvz_args* a)
{
    switch (code) {
    case ARG_UNKNOWN:
        fprintf(stderr, "qvz: unknown option '%s'\n", a->bad);
        break;
    case ARG_VALUE:
        fprintf(stderr, "qvz: option %s needs a value\n", a->bad);
        break;
    case ARG_EXT:
        fprintf(stderr,
                "qvz: -e '%s': an extension is 1 to 3 printable ASCII bytes, none of "
                "\" \\ ? * < > | : /\n",
                a->bad);
        break;
    case ARG_CONFLICT:
        fprintf(stderr, "qvz: cannot combine %s\n", a->bad);
        break;
    case ARG_ONE_FILE:
        fprintf(stderr, "qvz: %s takes one FILE only\n", a->bad);
        break;
    case ARG_NO_FILE:
        fprintf(stderr, "qvz: no FILE given\n");
        break;
    case ARG_STDIN:
        fprintf(stderr, "qvz: standard input cannot be packed: give a FILE\n");
        break;
    case ARG_THREADS:
        fprintf(stderr, "qvz: -T '%s': a number of threads from 0 (one per core) to %d\n",
                a->bad, QVZ_THREADS_MAX);
        break;
    }
    fprintf(stderr, "Try 'qvz --help' for more information.\n");
}

// The text after "qvz: NAME: " for a failure.
// The output's failures, the same for packing and for -d; out is "" for
// standard output.
static void output_error(int32_t code, const char* out, int err)
{
    // Finishes a line that pack_error or decode_error has begun, so each branch ends it with a
    // newline. A named output is written to a temporary file first, so its write error can promise
    // that nothing was written; standard output may already have received a part.
    if (code == PK_TEMP)
        fprintf(stderr, "cannot create a temporary file beside %s: %s\n", out, why(err));
    else if (code == PK_RENAME)
        fprintf(stderr, "cannot rename the temporary file to %s: %s\n", out, why(err));
    else if (out[0])
        fprintf(stderr, "write error on %s: %s; nothing written\n", out, why(err));
    else
        fprintf(stderr, "write error on standard output: %s\n", why(err));
}

// The prefix is printed without a newline, and each case must complete the line. The cases that
// name the container read info->out, info->restored or info->claimed_by, so a new use needs the
// planning step to have filled that field before it fails.
static void pack_error(const char* file, int32_t code, const pack_info* info)
{
    fprintf(stderr, "qvz: %s: ", file);
    switch (code) {
    case PK_OPEN: fprintf(stderr, "%s\n", why(info->err)); break;
    case PK_NOT_REGULAR: fprintf(stderr, "not a regular file\n"); break;
    case PK_EMPTY:
        fprintf(stderr, "empty file: the unpacker cannot restore 0 bytes\n");
        break;
    // The same limit serves two codes: this one is FILE's own size, checked before encoding, while
    // PK_STREAM_LARGE is the encoded stream, known only afterwards.
    case PK_TOO_LARGE:
        fprintf(stderr, "larger than %lu bytes, the most a container holds\n",
                static_cast<unsigned long>(QVZ_MAX_SIZE));
        break;
    case PK_CHANGED: fprintf(stderr, "file changed as it was read; nothing written\n"); break;
    case PK_READ: fprintf(stderr, "read error: %s\n", why(info->err)); break;
    case PK_PATH_LONG: fprintf(stderr, "path too long\n"); break;
    // pack_ext gives this only for an extension taken from FILE's name: page.html has "html", 4
    // bytes. A value from -e is judged by check_ext alone.
    case PK_EXT_LONG:
        fprintf(stderr,
                "extension longer than 3 bytes: the unpacker would restore it as .dec; "
                "use -e EXT\n");
        break;
    case PK_EXT_BAD:
        fprintf(stderr,
                "extension holds a byte the unpacker does not accept (only printable "
                "ASCII, none of \" \\ ? * < > | : /); use -e EXT\n");
        break;
    case PK_NAME_LONG:
        fprintf(stderr,
                "the base name of %s has 64 bytes or more: the unpacker cannot restore it\n",
                info->out);
        break;
    case PK_SAME_FILE:
        // pack_plan leaves out empty when the container goes to a stream, so an empty name means
        // standard output.
        if (info->out[0])
            fprintf(stderr, "the container would replace FILE itself; use -o NAME\n");
        else
            fprintf(stderr, "standard output is FILE itself\n");
        break;
    case PK_EXISTS: fprintf(stderr, "%s already exists; use -f to replace it\n", info->out); break;
    case PK_CLAIMED:
        fprintf(stderr, "%s is the container of %s, given before it; pack it on its own with -o "
                        "NAME\n", info->out, info->claimed_by);
        break;
    case PK_NAME_BAD:
        fprintf(stderr,
                "the unpacker would restore it as '%s', a name it cannot create; use -o NAME "
                "or -e EXT\n",
                info->restored);
        break;
    case ERR_NO_MEM: fprintf(stderr, "out of memory\n"); break;
    // make_qvz reports running out of memory under its own code and turns the encoder's other
    // failures into this one.
    case PK_ENCODE: fprintf(stderr, "internal error: the encoder failed\n"); break;
    case PK_STREAM_LARGE:
        fprintf(stderr, "the stream would exceed %lu bytes, the most a container holds\n",
                static_cast<unsigned long>(QVZ_MAX_SIZE));
        break;
    case PK_VERIFY:
        fprintf(stderr, "internal error: the stream does not decode to FILE; nothing written\n");
        break;
    case PK_TEMP:
    case PK_WRITE:
    case PK_RENAME: output_error(code, info->out, info->err); break;
    default: fprintf(stderr, "error %ld\n", static_cast<long>(code)); break;
    }
}

// The unpacker's reason, in English, for -t, -l and -d.
static const char* test_reason(int32_t code, int err)
{
    // err matters only for PK_OPEN; the other texts follow from the code alone. The strings carry
    // no newline, as callers add advice or a name after them.
    switch (code) {
    case PK_OPEN: return why(err);
    case PK_NOT_REGULAR: return "not a regular file";
    case HDR_SHORT: return "not a container: shorter than its header";
    case HDR_MAGIC: return "not a container: wrong magic";
    case HDR_SIZE: return "not a container: a size above 1073741824 bytes";
    case PK_ZERO: return "a size of 0 in the header";
    case ERR_BAD_REF: return "the stream refers before the start of the output";
    case ERR_OVERRUN: return "the stream is cut short, corrupt, or does not match the size";
    case PK_NAME_LONG: return "base name of 64 bytes or more: the unpacker refuses it";
    case PK_NAME_BAD: return "the unpacker cannot create the restored name";
    case ERR_NO_MEM: return "out of memory";
    default: return "unknown error";
    }
}

// What qvz -d says after "qvz: FILE: ".
static void decode_error(const char* file, int32_t code, const decode_info* info)
{
    // Cases about the output or the choice of its name are worded here; faults of the container
    // itself fall through to test_reason, so -d and -t describe them alike.
    fprintf(stderr, "qvz: %s: ", file);
    switch (code) {
    case PK_READ: fprintf(stderr, "read error: %s\n", why(info->err)); break;
    // The advice belongs to -d only: with -o, decode_plan skips the checks on the unpacker's name,
    // so the same container can then be decoded.
    case PK_NAME_LONG:
        fprintf(stderr, "%s; use -o NAME\n", test_reason(code, info->err));
        break;
    case PK_NAME_BAD:
        fprintf(stderr, "the unpacker would restore it as '%s', a name it cannot create; use -o "
                        "NAME\n", info->restored);
        break;
    case PK_SAME_FILE:
        // out stays empty when decoding to standard output, either by -c or because the container
        // came from standard input without -o.
        if (info->out[0])
            fprintf(stderr, "the output would replace FILE itself; use -o NAME\n");
        else
            fprintf(stderr, "standard output is FILE itself\n");
        break;
    case PK_EXISTS: fprintf(stderr, "%s already exists; use -f to replace it\n", info->out); break;
    case PK_CLAIMED:
        fprintf(stderr, "%s is the output of %s, given before it; decode it on its own with -o "
                        "NAME\n", info->out, info->claimed_by);
        break;
    case PK_PATH_LONG: fprintf(stderr, "path too long\n"); break;
    case PK_TEMP:
    case PK_WRITE:
    case PK_RENAME: output_error(code, info->out, info->err); break;
    default: fprintf(stderr, "%s\n", test_reason(code, info->err)); break;
    }
}

// The progress line, on a terminal only, for files above 8 MiB.
struct progress_line {
    // Whether standard error is a terminal, settled once in pack_all.
    bool on;
    // start dates the whole run, for the average rate; last is the latest redraw and has a meaning
    // only while shown is true.
    std::chrono::steady_clock::time_point start, last;
    // True while a line without a newline stands on the terminal; it must be wiped before other
    // text is printed.
    bool shown;
};

static void clear_progress(progress_line* p)
{
    // 79 blanks cover the longest usual line: 5 for "qvz: ", 50 of the name, 2 for ": ", 4 for the
    // percentage, 1 space, 7 for the rate and 5 for " MB/s" make 74. Widening the format in
    // show_progress means checking this width again.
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
    // Tested before the 200 ms limit, so that the final call wipes the line however soon it
    // follows the last redraw.
    if (done >= total) {
        clear_progress(p);
        return;
    }
    // After clear_progress shown is false, so a line wiped for a message comes back at the next
    // call without waiting.
    if (p->shown && now - p->last < std::chrono::milliseconds(200))
        return;
    double secs = std::chrono::duration<double>(now - p->start).count();
    // The average since the start, in units of 1,000,000 bytes: 50,000,000 bytes after 2 seconds
    // show as 25.0. The test avoids dividing by zero when the clock has not advanced.
    double mbps = secs > 0 ? double(done) / 1e6 / secs : 0;
    // The percentage is cut, not rounded: 199 of 200 shows 99%. 100% is not drawn, as done >=
    // total has returned above.
    fprintf(stderr, "\rqvz: %.50s: %3u%% %7.1f MB/s", name,
            static_cast<unsigned>(done * 100 / total), mbps);
    fflush(stderr);
    p->shown = true;
    p->last = now;
}

static double percent(uint64_t part, uint64_t whole)
{
    // 250 of 1000 gives 25.0, and a container larger than its content gives more than 100. An
    // empty whole gives 0 instead of a division by zero.
    return whole ? 100.0 * double(part) / double(whole) : 0;
}

// What report_file needs for each FILE. line is the same object show_progress draws with, so that
// messages can wipe it; status gathers the exit status of the run.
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
    // Done for every FILE, even a silent one, so that a message never starts in the middle of a
    // progress line.
    clear_progress(rep->line);
    if (r != ST_OK) {
        pack_error(file, r, info);
        rep->status = EXIT_ERROR;
        return;
    }
    // Set by pack_plan when FILE has no extension and -e gave none. restored is empty when the
    // unpacker would refuse the base name, hence the BASE.dec placeholder. -q hides the text only;
    // the exit status still becomes 2.
    if (info->no_ext) {
        if (!a->quiet)
            fprintf(stderr,
                    "qvz: %s: warning: no extension: the unpacker will restore it as "
                    "%s (use -e EXT)\n",
                    file, info->restored[0] ? info->restored : "BASE.dec");
        // An error from an earlier FILE must not be lowered to a warning.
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
    // Filled by position, so the order must follow pack_job's fields. A null stream makes
    // pack_plan choose a named container. The last field, the progress of a single job, stays null
    // because the run reports through rj.progress.
    rj.job = {a->out, a->ext, a->to_stdout ? stdout : nullptr, a->force, a->level, nullptr};
    rj.exact = a->exact;
    // 0 threads, the default, becomes one per processor here, so pack_run gets the resolved
    // number.
    rj.threads = a->threads ? unsigned(a->threads) : plat_cpu_count();
    rj.progress = show_progress;
    rj.ctx = &line;
    // Failures of single FILEs reach rep.status through report_file; the result here stands for
    // the run itself and is reported as lack of memory.
    if (pack_run(a->files, a->nfiles, &rj, report_file, &rep) != ST_OK) {
        fprintf(stderr, "qvz: out of memory\n");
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
    // Later failures leave out_errno alone. EIO stands in when errno is 0, since a zero out_errno
    // would read as success in finish_out.
    if (vprintf(fmt, ap) < 0 && !out_errno)
        out_errno = errno ? errno : EIO;
    va_end(ap);
}

// The flush and the error flag too; a failure is exit status 1.
static int finish_out(int status)
{
    // Output is buffered, so a full disk may show only at this flush, after every vprintf has
    // succeeded.
    if (fflush(stdout) != 0 && !out_errno)
        out_errno = errno ? errno : EIO;
    // The stream's error flag outlasts the call that failed, but errno may have changed since, so
    // only EIO can be given.
    if (ferror(stdout) && !out_errno)
        out_errno = EIO;
    if (!out_errno)
        return status;
    fprintf(stderr, "qvz: write error on standard output: %s\n", why(out_errno));
    return EXIT_ERROR;
}

// The name a FILE operand shows in messages.
static const char* shown(const char* file)
{
    // Compared by address, not by text: only the marker qvz_stdin itself stands for standard
    // input.
    return file == qvz_stdin ? "(stdin)" : file;
}

static int decode_all(const qvz_args* a, unpacker* u)
{
    int status = EXIT_OK;
    // Shared by all the containers of the run, so that two which restore to the same name do not
    // overwrite each other, even with -f: the second gets PK_CLAIMED. The list keeps the pointers
    // from a->files, which must outlive it.
    decode_claims claims = {};
    decode_job job = {a->out, a->to_stdout ? stdout : nullptr, a->force, &claims};
    for (int k = 0; k < a->nfiles; k++) {
        const char* file = a->files[k];
        decode_info info;
        // One failing container does not end the loop; its error only sets the status. decode_file
        // leaves a stream it was given open, so stdin is not closed here.
        int32_t r = decode_file(u, file, file == qvz_stdin ? stdin : nullptr, &job, &info);
        if (r != ST_OK) {
            decode_error(shown(file), r, &info);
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

// Serves both -t and -l. For -l test_qvz stops after the header, so a damaged stream is still
// listed; for -t it decodes the whole stream and discards the bytes.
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
        // NAME_BUF holds the base name with its NUL; the 4 more are for '.' and up to 3 bytes of
        // extension.
        char restored[NAME_BUF + 4];
        FILE* given = file == qvz_stdin ? stdin : nullptr;
        int32_t r = test_qvz(u, file, given, a->mode == MODE_TEST, rules, &h, restored, &err);
        // test_qvz gives this only for a container opened by name, after filling restored, so file
        // needs no shown() here.
        if (r == PK_NAME_BAD) {
            fprintf(stderr, "qvz: %s: %s '%s'\n", file, test_reason(r, err), restored);
            status = EXIT_ERROR;
        } else if (r != ST_OK) {
            fprintf(stderr, "qvz: %s: %s\n", shown(file), test_reason(r, err));
            status = EXIT_ERROR;
        } else if (a->mode == MODE_TEST) {
            out("%s: OK\n", shown(file));
        } else {
            // The extension as the unpacker reads it: up to 3 bytes.
            char ext[4] = {h.ext[0], h.ext[1], h.ext[2], '\0'};
            // The header counts the stream alone; its own size is added to give the container's.
            // The sum is widened first so that it cannot wrap at 32 bits.
            uint64_t packed = uint64_t(h.packed_size) + QVZ_HEADER_SIZE;
            // "(dec)" marks an extension the unpacker does not accept and replaces by .dec. The
            // ratio is packed to unpacked, so smaller is better.
            out("%-4s %12llu %12llu %6.1f%%  %s\n",
                check_ext(ext, 4) == ST_OK ? ext : "(dec)",
                static_cast<unsigned long long>(packed),
                static_cast<unsigned long long>(h.unpacked_size), percent(packed, h.unpacked_size),
                shown(file));
        }
    }
    return status;
}

// Options are parsed in full first, then help and version return before any FILE is touched.
// Decoding, testing and listing share one unpacker across all containers, and each return after
// its creation must free it; packing needs none.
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
            fprintf(stderr, "qvz: out of memory\n");
            return EXIT_ERROR;
        }
        bool reads_stdin = false;
        for (int k = 0; k < a.nfiles; k++)
            reads_stdin = reads_stdin || a.files[k] == qvz_stdin;
        // Only when some operand is standard input. Where streams have a text mode, as on Windows,
        // translated line ends would corrupt the container, so a failure here ends the run.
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
            // No finish_out: decode_file flushes and checks standard output itself after each
            // container.
            status = decode_all(&a, u);
        } else {
            // The results of -t and -l are printed through out, which only records a failure;
            // finish_out turns it into the exit status.
            status = finish_out(test_all(&a, u));
        }
        unpacker_free(u);
        return status;
    }

    if (a.to_stdout) {
        // Tested before any FILE is read, so that a long encoding is not spent on output that
        // would be refused. -f skips this test only; binary mode is still required.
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
