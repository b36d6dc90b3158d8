// qvz: packs files into containers that unqvz restores; tests and lists
// containers.
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/status.h"
#include "packer/args.h"
#include "packer/messages.h"
#include "packer/packrun.h"
#include "packer/restore.h"
#include "packer/tree.h"
#include "platform/platform.h"
#include "qvz/qvz.h"

#ifndef QVZ_VERSION
// Stands in when the build defines no version; -V prints it beside the library's own three
// numbers.
#define QVZ_VERSION "0"
#endif

// An error outranks a warning although its number is smaller, so statuses are merged by testing
// against EXIT_OK and EXIT_ERROR, not by taking the larger.
enum { EXIT_OK = 0, EXIT_ERROR = 1, EXIT_WARNING = 2 };

// Printed as an argument of "%s", not as a format. It is longer than the 1024-byte buffer in
// vtell, so it takes the heap path there.
static const char usage_text[] =
    "Usage: qvz [OPTION]... [FILE]...\n"
    "   or: qvz -d [OPTION]... [FILE]...\n"
    "Pack each FILE into a container beside it, FILE's extension replaced by\n"
    ".qvz, that unqvz restores; FILE itself is kept. With no FILE, or when\n"
    "FILE is -, pack standard input to standard output (read whole, up to\n"
    "1 GiB; restored as .dec unless -e). With -d, decode each container FILE\n"
    "beside it, under the name unqvz gives it; with no FILE, or when FILE is\n"
    "-, from standard input to standard output.\n"
    "\n"
    "  -1 .. -9     compression level: -1 fast, -9 the smallest (default -6)\n"
    "  --fast       -1\n"
    "  --best       -9\n"
    "  -T N, --threads=N, --threads N  N threads (default 0: one per core),\n"
    "               packing and with -d and -t too; the stream is the same\n"
    "               for every N, made in segments of 2 MiB; at -9 the\n"
    "               smallest for each segment\n"
    "  --exact      -9 over the whole stream in one parse on one thread: the\n"
    "               smallest stream the format can express for FILE\n"
    "  -o NAME, --output=NAME  write the container to NAME (one FILE only);\n"
    "               -o - is standard output\n"
    "  -c, --stdout write the container to standard output (one FILE only)\n"
    "  -e EXT, --ext=EXT  store EXT (1 to 3 bytes) as the extension to restore\n"
    "  -O DIR, --output-dir=DIR  write each container (with -d each output)\n"
    "               into the directory DIR instead of beside its FILE\n"
    "  -r, --recursive  pack every file of each directory FILE's tree; first\n"
    "               name each entry left out (a link, a FIFO, a file that\n"
    "               would not come back under its own name) and leave it\n"
    "               as it is\n"
    "  -d, --decompress  decode containers\n"
    "  -k, --keep   keep FILE (the default)\n"
    "  --rm         remove each FILE once its output is in place (a container\n"
    "               read back and compared with FILE first); never after a\n"
    "               failure or a warning\n"
    "  -f, --force  replace an existing output; write a container to a\n"
    "               terminal, or read one from it; pack the file a symbolic\n"
    "               link FILE leads to\n"
    "  -t, --test   test containers: decode each as unqvz would, writing\n"
    "               nothing. The format has no checksum: OK means the stream\n"
    "               decodes to the size in the header and unqvz would restore\n"
    "               it, not that the bytes are the ones packed\n"
    "  -l, --list   list containers: extension, sizes, ratio, the name they\n"
    "               restore to; a file shorter or longer than its header says\n"
    "               is marked\n"
    "  -v, --verbose  report each file's ratio; with -t, each OK\n"
    "  -q, --quiet  print nothing but errors\n"
    "  -h, --help   this help\n"
    "  -V, --version  the version\n"
    "  --           the arguments that follow are FILEs\n"
    "Long options may be shortened to any start that is theirs alone.\n"
    "\n"
    "Exit status: 0 all good, 1 an error, 2 warnings only.\n";

// A run-wide failure, with nothing to name.
static const msg_detail none = {};

// Reads a->bad although the parse has failed, so that field must be set before an error is
// returned. The hint line follows the message in every case.
static void usage_error(int32_t code, const qvz_args* a)
{
    msg_detail d = {};
    d.bad = a->bad;
    say(nullptr, code, WHEN_PARSING, &d);
    fprintf(stderr, "Try 'qvz --help' for more information.\n");
}

// The progress line, on a terminal only, for files above 8 MiB.
struct progress_line {
    // Decided once in pack_all: standard error is a terminal and -q is not given.
    bool on;
    // start is the base of the average speed; last is the time of the latest drawing and counts
    // only while shown is true.
    std::chrono::steady_clock::time_point start, last;
    // True while text stands on the terminal's line, which a message must wipe before it is
    // printed.
    bool shown;
};

// Pads an empty string to 79 blanks between two carriage returns. The line drawn by show_progress
// takes about 74 columns (50 of them for the name), so the blanks cover it. Does nothing when no
// line stands, so it can be called before any message.
static void clear_progress(progress_line* p)
{
    if (p->shown)
        fprintf(stderr, "\r%*s\r", 79, "");
    p->shown = false;
}

// The name a FILE operand shows in messages.
static const char* shown(const char* file)
{
    // Compares addresses, not text: qvz_stdin is a marker pointer, and a string that merely reads
    // the same is taken as an ordinary name.
    return file == qvz_stdin ? qvz_stdin_shown : file;
}

// The whole run's progress, named after the FILE in work; called by the
// run on this thread only.
static void show_progress(void* ctx, const char* name, uint64_t done, uint64_t total)
{
    progress_line* p = static_cast<progress_line*>(ctx);
    // The limit is 8388608 bytes, and a total of exactly that still draws nothing. It also means
    // total cannot be 0 in the division below.
    if (!p->on || total <= (8u << 20))
        return;
    auto now = std::chrono::steady_clock::now();
    // At the end the line is wiped instead of being left at 100%, so the percentage drawn below is
    // 99 at most.
    if (done >= total) {
        clear_progress(p);
        return;
    }
    // Redraws at most five times a second; the first drawing is not held back, since shown is
    // still false.
    if (p->shown && now - p->last < std::chrono::milliseconds(200))
        return;
    // The average since the start of the whole run, not the speed of the moment or of the FILE
    // named.
    double secs = std::chrono::duration<double>(now - p->start).count();
    double mbps = secs > 0 ? double(done) / 1e6 / secs : 0;
    tell(stderr, "\rqvz: %.50s: %3u%% %7.1f MB/s", shown(name),
         static_cast<unsigned>(done * 100 / total), mbps);
    fflush(stderr);
    p->shown = true;
    p->last = now;
}

// part as a percentage of whole: 512 of 2048 gives 25. A whole of 0 gives 0 instead of a division
// by zero.
static double percent(uint64_t part, uint64_t whole)
{
    return whole ? 100.0 * double(part) / double(whole) : 0;
}

// What report_file gets through its void pointer. files must be the same array that pack_run works
// on, since k indexes it; status starts at EXIT_OK and only ever gets worse.
struct pack_report {
    const qvz_args* a;
    char** files;
    progress_line* line;
    int status;
};

// Each FILE's messages, in their order, as one thread gives them.
static void report_file(void* ctx, int k, int32_t r, const pack_info* info)
{
    pack_report* rep = static_cast<pack_report*>(ctx);
    const qvz_args* a = rep->a;
    const char* file = shown(rep->files[k]);
    // Wiped before anything is said, or the message would start in the middle of the progress
    // line.
    clear_progress(rep->line);
    if (r != ST_OK) {
        // Filled by position: output, restored name, earlier claimant, no bad option, errno. An
        // output of "" makes say choose the wording for standard output.
        msg_detail d = {info->out, info->restored, info->claimed_by, nullptr, info->err};
        say(file, r, WHEN_PACKING, &d);
        rep->status = EXIT_ERROR;
        return;
    }
    // Standard input has no name whose extension could be kept: the
    // manual says it comes back as .dec.
    if (info->no_ext && rep->files[k] != qvz_stdin) {
        // -q drops the text only; the status below still becomes 2.
        if (!a->quiet)
            tell(stderr,
                 "qvz: %s: warning: no extension: the unpacker will restore it as "
                 "%s (use -e EXT)\n",
                 file, info->restored[0] ? info->restored : "BASE.dec");
        // A warning must not lower the error left by an earlier FILE.
        if (rep->status == EXIT_OK)
            rep->status = EXIT_WARNING;
    }
    // The ratio is output over input, so smaller is better: 4000 bytes packed into 1000 show
    // 25.00%. An empty output name drops the arrow too.
    if (a->verbose && !a->quiet)
        tell(stderr, "qvz: %s: %llu -> %llu bytes (%.2f%%)%s%s\n", file,
             static_cast<unsigned long long>(info->in_size),
             static_cast<unsigned long long>(info->out_size),
             percent(info->out_size, info->in_size), info->out[0] ? " -> " : "", info->out);
}

// Packs files; standard input, alone, is read whole first.
static int pack_all(const qvz_args* a, char** files, int nfiles)
{
    // Stays null unless standard input is the one FILE. The capacity is kept apart from the length
    // because plat_big_free needs it.
    uint8_t* held = nullptr;
    size_t held_len = 0, held_cap = 0;
    if (nfiles == 1 && files[0] == qvz_stdin) {
        if (plat_binary(stdin) != 0) {
            fprintf(stderr, "qvz: cannot put standard input into binary mode\n");
            return EXIT_ERROR;
        }
        msg_detail d = {};
        int32_t r = read_whole(stdin, QVZ_MAX_SIZE, &held, &held_len, &held_cap, &d.err);
        if (r != ST_OK) {
            say(qvz_stdin_shown, r, WHEN_PACKING, &d);
            return EXIT_ERROR;
        }
    }
    // The clock starts after standard input has been read, so time spent waiting on a pipe does
    // not lower the speed shown.
    progress_line line = {plat_is_tty(stderr) != 0 && !a->quiet,
                          std::chrono::steady_clock::now(), {}, false};
    pack_report rep = {a, files, &line, EXIT_OK};
    pack_run_job rj = {};
    rj.job = {a->out, a->ext, a->dir, a->to_stdout ? stdout : nullptr, a->force, a->level};
    rj.exact = a->exact;
    rj.max_stream = 0;
    // A thread count of 0 stands for one per core and is resolved here, before the run gets it.
    rj.threads = a->threads ? unsigned(a->threads) : plat_cpu_count();
    rj.progress = show_progress;
    rj.ctx = &line;
    // The marker pointer itself, equal to files[0], ties the bytes already in held to their FILE.
    rj.held_file = held ? qvz_stdin : nullptr;
    rj.held = held;
    rj.held_len = held_len;
    // The decoder that reads containers back is made only for --rm, the one option that needs the
    // comparison before a FILE is removed.
    rj.check = a->rm ? fdec_new() : nullptr;
    if (rj.check)
        fdec_cap(rj.check, unsigned(a->threads));
    // If --rm was asked for and its decoder could not be made, the run does not start at all, so
    // no FILE is removed unchecked. The cast gives both arms of the conditional one type.
    int32_t r = a->rm && !rj.check ? int32_t(ERR_NO_MEM)
                                   : pack_run(files, nfiles, &rj, report_file, &rep);
    // Both calls are reached with null pointers when there is no --rm or no standard input, so
    // both functions have to accept null.
    fdec_free(rj.check);
    plat_big_free(held, held_cap);
    // Failures of single FILEs have already reached rep.status through report_file; a failure of
    // the run itself is told as lack of memory.
    if (r != ST_OK) {
        say(nullptr, ERR_NO_MEM, WHEN_PACKING, &none);
        return EXIT_ERROR;
    }
    return rep.status;
}

// Serves as tree_add's callback and is called directly by pack_tree. PK_OPEN has no row for the
// tree case in the message table, so it borrows the packing one.
static void tree_trouble_say(void*, const char* path, int32_t code, int err)
{
    msg_detail d = {};
    d.err = err;
    say(path, code, code == PK_OPEN ? WHEN_PACKING : WHEN_TREE, &d);
}

// -r: every FILE and the files of every directory FILE's tree, checked
// whole before anything is written; those that would not come back under
// their own names are named and left as they are, the rest packed.
static int pack_tree(const qvz_args* a, char** files, int nfiles)
{
    int status = EXIT_OK;
    tree_list list = {};
    tree_trouble trouble = {tree_trouble_say, nullptr};
    int32_t r = ST_OK;
    // Only lack of memory ends the walk; after any other result the next FILE is still added.
    for (int k = 0; k < nfiles && r != ERR_NO_MEM; k++) {
        r = tree_add(files[k], &list, &trouble);
        // Makes the final status an error, yet what was gathered is still checked and packed.
        if (r == 1)
            status = EXIT_ERROR;
    }
    // The check gets no output name, extension or stream, only the directory, the force flag and
    // the level.
    pack_job job = {nullptr, nullptr, a->dir, nullptr, a->force, a->level};
    if (r != ERR_NO_MEM)
        r = tree_check(&list, &job);
    // The extra element keeps the size above 0: malloc(0) may return null, and an empty tree would
    // then be told as out of memory.
    char** packed = r == ERR_NO_MEM ? nullptr
                                    : static_cast<char**>(malloc((list.n + 1) * sizeof(char*)));
    if (!packed) {
        tree_free(&list);
        say(nullptr, ERR_NO_MEM, WHEN_PACKING, &none);
        return EXIT_ERROR;
    }
    const path_rules* rules = plat_path_rules();
    uint64_t left = 0, checked = 0;
    int npacked = 0;
    for (size_t k = 0; k < list.n; k++) {
        const tree_file* f = &list.v[k];
        // Passed over without a word, and counted neither in checked nor in left.
        if (f->why == TREE_CONTAINER)
            continue;
        // A file that cannot be opened is an error, not one left out: it is named even with -q,
        // and stays out of both counts.
        if (f->why == PK_OPEN) {
            tree_trouble_say(nullptr, f->path, PK_OPEN, f->err);
            status = EXIT_ERROR;
            continue;
        }
        checked++;
        if (f->why == ST_OK) {
            // Borrowed from list, not copied, so list must outlive pack_all.
            packed[npacked++] = f->path;
            continue;
        }
        // Counted before the test for -q, so that a quiet run still ends with status 2.
        left++;
        if (a->quiet)
            continue;
        char out[PACK_PATH_BUF] = "";
        pack_out_name(f->path, a->dir, rules, out, sizeof out);
        // f->by is an index into list.v and is followed only for PK_CLAIMED, where it leads to the
        // file that took the container name first.
        msg_detail d = {out, f->restored, f->why == PK_CLAIMED ? list.v[f->by].path : nullptr,
                        nullptr, 0};
        say(f->path, f->why, WHEN_TREE, &d);
    }
    // With 10 files checked and 3 of them left, this says "3 of 10 files not packed".
    if (left && !a->quiet) {
        msg_detail d = {};
        d.n = left;
        d.of = checked;
        say(nullptr, PK_TREE_LEFT, WHEN_TREE, &d);
    }
    // pack_all is not called for an empty list; if every file was left out, the status comes from
    // left alone and is 2.
    int st = npacked ? pack_all(a, packed, npacked) : EXIT_OK;
    free(packed);
    tree_free(&list);
    // An error from the walk or from the packing beats every warning.
    if (st == EXIT_ERROR || status == EXIT_ERROR)
        return EXIT_ERROR;
    return left || st == EXIT_WARNING ? EXIT_WARNING : EXIT_OK;
}

// Standard output is the result of -t, -l, -h and -V: every write is
// checked, and the reason of the first failure kept.
static int out_errno;

#if defined(__GNUC__)
static void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#endif
static void out(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Only the first reason is kept, as later failures often just follow from it. An errno of 0
    // becomes EIO, because 0 in out_errno means that nothing failed.
    if (vtell(stdout, fmt, ap) != 0 && !out_errno)
        out_errno = errno ? errno : EIO;
    va_end(ap);
}

// The flush and the error flag too; a failure is exit status 1.
static int finish_out(int status)
{
    // A write can succeed while its bytes still sit in the stream's buffer, so a full disk may
    // show up only at this flush.
    if (fflush(stdout) != 0 && !out_errno)
        out_errno = errno ? errno : EIO;
    // Catches a failure that the stream remembers but no call has recorded; its errno is gone by
    // now, hence EIO.
    if (ferror(stdout) && !out_errno)
        out_errno = EIO;
    if (!out_errno)
        return status;
    // The "" as output selects the row for standard output. That row covers packing, testing and
    // decoding alike, so WHEN_PACKING does for -t, -l, -h and -V.
    msg_detail d = {"", nullptr, nullptr, nullptr, out_errno};
    say(nullptr, PK_WRITE, WHEN_PACKING, &d);
    return EXIT_ERROR;
}

// Bytes after a container's stream, not all 0: what the unpacker ignores,
// told as a warning (the status it leaves).
static int warn_after(const qvz_args* a, const char* file, msg_when when, uint64_t n,
                      int status)
{
    if (!a->quiet) {
        msg_detail d = {};
        d.n = n;
        say(shown(file), PK_AFTER, when, &d);
    }
    // Status 0 becomes 2, while an earlier error stays 1.
    return status == EXIT_OK ? EXIT_WARNING : status;
}

// Decodes the FILEs in order with one decoder, going on after a failure. The claims live across
// the whole loop, so that a container whose output belongs to an earlier one can be refused.
static int decode_all(const qvz_args* a, fdec* u)
{
    int status = EXIT_OK;
    decode_claims claims = {};
    decode_job job = {a->out, a->dir, a->to_stdout ? stdout : nullptr, a->force, a->rm, &claims};
    for (int k = 0; k < a->nfiles; k++) {
        const char* file = a->files[k];
        // Not initialised here: decode_file has to fill it even when it fails, since the message
        // reads its names and errno.
        decode_info info;
        int32_t r = decode_file(u, file, file == qvz_stdin ? stdin : nullptr, &job, &info);
        if (r != ST_OK) {
            msg_detail d = {info.out, info.restored, info.claimed_by, nullptr, info.err};
            say(shown(file), r, WHEN_DECODING, &d);
            status = EXIT_ERROR;
            continue;
        }
        if (info.after)
            status = warn_after(a, file, WHEN_DECODING, info.after, status);
        if (a->verbose && !a->quiet) {
            tell(stderr, "qvz: %s: %llu -> %llu bytes%s%s\n", shown(file),
                 static_cast<unsigned long long>(info.in_size),
                 static_cast<unsigned long long>(info.out_size), info.out[0] ? " -> " : "",
                 info.out);
        }
    }
    claims_free(&claims);
    return status;
}

// Serves both -t and -l: the flag given to test_qvz is true for -t only, and the rows, sums and
// totals belong to -l.
static int test_all(const qvz_args* a, fdec* u)
{
    int status = EXIT_OK;
    const path_rules* rules = plat_path_rules();
    uint64_t packed_sum = 0, unpacked_sum = 0;
    // Rows printed so far, not FILEs seen: a FILE that fails adds none. It decides on both the
    // head and the totals.
    int listed = 0;
    for (int k = 0; k < a->nfiles; k++) {
        const char* file = a->files[k];
        test_info ti;
        FILE* given = file == qvz_stdin ? stdin : nullptr;
        int32_t r = test_qvz(u, file, given, a->mode == MODE_TEST, rules, &ti);
        if (r != ST_OK) {
            msg_detail d = {nullptr, ti.restored, nullptr, nullptr, ti.err};
            say(shown(file), r, WHEN_TESTING, &d);
            status = EXIT_ERROR;
            continue;
        }
        if (a->mode == MODE_TEST) {
            if (a->verbose && !a->quiet)
                out("%s: OK\n", shown(file));
            if (ti.after)
                status = warn_after(a, file, WHEN_TESTING, ti.after, status);
            continue;
        }
        // "(dec)" fits the extension column; the head comes with the first
        // row, so that nothing is listed of no container.
        if (listed == 0)
            out("%-5s %12s %12s %7s  %s\n", "ext", "packed", "unpacked", "ratio",
                "name -> restored");
        // The extension as the unpacker reads it: up to 3 bytes.
        const qvz_header& h = ti.h;
        // The header's three bytes carry no terminator when all are in use, so one is added; a
        // shorter extension ends at its own zero byte.
        char ext[4] = {h.ext[0], h.ext[1], h.ext[2], '\0'};
        // packed_size leaves out the header, so its size is added before comparing with the
        // file's. Widening first keeps the sum from wrapping at 32 bits.
        uint64_t packed = uint64_t(h.packed_size) + QVZ_HEADER_SIZE;
        char mark[48] = "";
        // A file of 900 bytes whose header implies 1000 is marked " (short: 900 bytes)". With a
        // 20-digit size the mark still has only 36 characters, within the 48.
        if (ti.size != packed)
            snprintf(mark, sizeof mark, " (%s: %llu bytes)", ti.size < packed ? "short" : "long",
                     static_cast<unsigned long long>(ti.size));
        out("%-5s %12llu %12llu %6.1f%%  %s%s%s%s\n", check_ext(ext, 4) == ST_OK ? ext : "(dec)",
            static_cast<unsigned long long>(packed),
            static_cast<unsigned long long>(h.unpacked_size), percent(packed, h.unpacked_size),
            shown(file), ti.restored[0] ? " -> " : "", ti.restored, mark);
        // The sums use the sizes the header gives, so a short or long file does not shift the
        // totals.
        packed_sum += packed;
        unpacked_sum += h.unpacked_size;
        listed++;
        // The row is printed first, then the error. A file longer than its header says is only
        // marked and leaves the status alone.
        if (ti.size < packed) {
            msg_detail d = {};
            d.n = ti.size;
            d.of = packed;
            say(shown(file), PK_FILE_SHORT, WHEN_TESTING, &d);
            status = EXIT_ERROR;
        }
    }
    // The ratio is taken from the sums and is not a mean of the rows: 100 of 1000 and 900 of 1000
    // give 50.0%.
    if (a->mode == MODE_LIST && a->nfiles > 1 && listed > 0)
        out("%-5s %12llu %12llu %6.1f%%  %s\n", "", static_cast<unsigned long long>(packed_sum),
            static_cast<unsigned long long>(unpacked_sum), percent(packed_sum, unpacked_sum),
            "(totals)");
    return status;
}

// A list of FILEs being made, each an owned string but qvz_stdin.
struct file_list {
    char** v;
    size_t n, cap;
};

// Adds prefix[0 .. plen) followed by name (or qvz_stdin itself): 0 or
// ERR_NO_MEM.
static int32_t add_file(file_list* l, const char* prefix, size_t plen, const char* name)
{
    // The capacity goes 16, 32, 64 and so on. The result of realloc is held apart, so that on
    // failure l->v is still valid and can be freed by the caller.
    if (l->n == l->cap) {
        size_t cap = l->cap ? 2 * l->cap : 16;
        char** grown = static_cast<char**>(realloc(l->v, cap * sizeof *grown));
        if (!grown)
            return ERR_NO_MEM;
        l->v = grown;
        l->cap = cap;
    }
    // Stored as the marker itself, because a copy would no longer compare equal to it.
    if (name == qvz_stdin) {
        l->v[l->n++] = qvz_stdin;
        return ST_OK;
    }
    size_t len = strlen(name);
    // With the prefix "dir/" and the name "a.txt" this is 4 + 5 + 1 = 10 bytes; the second memcpy
    // brings the terminator along.
    char* f = static_cast<char*>(malloc(plen + len + 1));
    if (!f)
        return ERR_NO_MEM;
    memcpy(f, prefix, plen);
    memcpy(f + plen, name, len + 1);
    l->v[l->n++] = f;
    return ST_OK;
}

// The FILEs, each pattern ('*' or '?' in its last component) replaced by
// the files that the directory search yields for it, in its order, where
// the platform leaves that to the program: into *files (owned strings but
// qvz_stdin; free_files), with one message per pattern that matches none.
// 0 when every pattern matched, PK_NO_MATCH when one did not, or
// ERR_NO_MEM.
static int32_t expand(const qvz_args* a, msg_when when, char*** files, int* nfiles)
{
    const path_rules* rules = plat_path_rules();
    file_list l = {nullptr, 0, 0};
    find_rec* rec = static_cast<find_rec*>(malloc(sizeof(find_rec)));
    int32_t r = rec ? ST_OK : int32_t(ERR_NO_MEM);
    for (int k = 0; k < a->nfiles && r != ERR_NO_MEM; k++) {
        const char* arg = a->files[k];
        size_t name_at, dot;
        // name_at is where the last component starts, so arg up to there is the directory part put
        // before each name found.
        split_last(arg, rules, &name_at, &dot);
        bool pattern = arg != qvz_stdin && strpbrk(arg + name_at, "*?");
        // Taken over without looking whether it exists; a missing file is told later, by the run.
        if (!pattern) {
            if (add_file(&l, "", 0, arg) != ST_OK)
                r = ERR_NO_MEM;
            continue;
        }
        // A result of -1 means no search is open: the loop is skipped, nothing may be closed, and
        // the argument counts as unmatched.
        intptr_t search = plat_find_first(arg, rec);
        size_t before = l.n;
        for (bool more = search != -1; more && r != ERR_NO_MEM;
             more = plat_find_next(search, rec) == 0) {
            const char* name = plat_find_name(rec);
            // add_file comes last, so it runs only for names that pass the other tests. A pattern
            // that finds nothing but directories therefore counts as unmatched.
            if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !plat_find_is_dir(rec) &&
                add_file(&l, arg, name_at, name) != ST_OK)
                r = ERR_NO_MEM;
        }
        if (search != -1)
            plat_find_close(search);
        // PK_NO_MATCH does not stop the loop, and a later pattern that matches does not erase it;
        // only ERR_NO_MEM replaces it.
        if (r != ERR_NO_MEM && l.n == before) {
            say(arg, PK_NO_MATCH, when, &none);
            r = PK_NO_MATCH;
        }
    }
    free(rec);
    *files = l.v;
    *nfiles = int(l.n);
    // The list is handed over on failure as well, so the caller frees it whatever the result.
    return r;
}

static void free_files(char** files, int nfiles)
{
    for (int k = 0; k < nfiles; k++)
        if (files[k] != qvz_stdin)
            free(files[k]);
    free(files);
}

// Listing shares the wording of testing, as every mode but packing and decoding ends there.
static msg_when when_of(qvz_mode mode)
{
    return mode == MODE_PACK ? WHEN_PACKING : mode == MODE_DECODE ? WHEN_DECODING : WHEN_TESTING;
}

// Everything after the command line, on the FILEs as they are meant.
static int run(qvz_args* a)
{
    // Decoding, testing and listing share one decoder and the checks on standard input; packing
    // goes on below.
    if (a->mode != MODE_PACK) {
        bool reads_stdin = false;
        for (int k = 0; k < a->nfiles; k++)
            reads_stdin = reads_stdin || a->files[k] == qvz_stdin;
        // A container typed in would never end well.
        if (reads_stdin && !a->force && plat_is_tty(stdin)) {
            say(nullptr, PK_TTY_IN, when_of(a->mode), &none);
            return EXIT_ERROR;
        }
        fdec* u = fdec_new();
        if (!u) {
            say(nullptr, ERR_NO_MEM, WHEN_PACKING, &none);
            return EXIT_ERROR;
        }
        fdec_cap(u, unsigned(a->threads));
        // Must come before the first byte is read: on Windows, text mode would change line ends
        // and stop at a Ctrl-Z byte.
        if (reads_stdin && plat_binary(stdin) != 0) {
            fprintf(stderr, "qvz: cannot put standard input into binary mode\n");
            fdec_free(u);
            return EXIT_ERROR;
        }
        int status;
        if (a->mode == MODE_DECODE) {
            // Decoded bytes go to standard output as they are.
            if ((a->to_stdout || reads_stdin) && plat_binary(stdout) != 0) {
                fprintf(stderr, "qvz: cannot put standard output into binary mode\n");
                fdec_free(u);
                return EXIT_ERROR;
            }
            status = decode_all(a, u);
        } else {
            // The output is flushed and checked only after the last row, and a failed write turns
            // even a good result into status 1.
            status = finish_out(test_all(a, u));
        }
        fdec_free(u);
        return status;
    }

    if (a->to_stdout) {
        if (!a->force && plat_is_tty(stdout)) {
            say(nullptr, PK_TTY_OUT, WHEN_PACKING, &none);
            return EXIT_ERROR;
        }
        if (plat_binary(stdout) != 0) {
            fprintf(stderr, "qvz: cannot put standard output into binary mode\n");
            return EXIT_ERROR;
        }
    }
    return a->recursive ? pack_tree(a, a->files, a->nfiles) : pack_all(a, a->files, a->nfiles);
}

int main(int argc, char** argv)
{
    plat_start(PLAT_PIPE_ENDS);
    // Names in UTF-8, so that on Windows a FILE outside the ANSI code page
    // is found, read and written under its own name.
    plat_use_names(NAMES_UTF8);
    // Takes both by address and may replace them, so parse_args has to come after it.
    if (plat_args(&argc, &argv) != 0) {
        fprintf(stderr, "qvz: cannot read the command line: %s\n", strerror(errno));
        return EXIT_ERROR;
    }
    qvz_args a;
    int32_t r = parse_args(argc, argv, &a);
    if (r != ST_OK) {
        usage_error(r, &a);
        return EXIT_ERROR;
    }
    // Help wins over the version when both are given, and either one ends the program before any
    // FILE is touched.
    if (a.help) {
        out("%s", usage_text);
        return finish_out(EXIT_OK);
    }
    if (a.version) {
        out("qvz %s (the library's %d.%d.%d)\n", QVZ_VERSION, QVZ_VERSION_MAJOR,
            QVZ_VERSION_MINOR, QVZ_VERSION_PATCH);
        return finish_out(EXIT_OK);
    }
    if (!plat_expands_patterns())
        return run(&a);

    // cmd leaves the patterns to the program.
    char** files = nullptr;
    int nfiles = 0;
    r = expand(&a, when_of(a.mode), &files, &nfiles);
    if (r == ERR_NO_MEM) {
        free_files(files, nfiles);
        say(nullptr, ERR_NO_MEM, WHEN_PACKING, &none);
        return EXIT_ERROR;
    }
    // Stands when the patterns left no FILE at all; expand has already named each one that matched
    // nothing.
    int status = EXIT_ERROR;
    if (nfiles > 0) {
        a.files = files;
        a.nfiles = nfiles;
        // Counted again because one pattern may have become several FILEs: "*.txt" with -o is one
        // argument but may yield three names.
        if (check_count(&a) != ST_OK) {
            usage_error(ARG_ONE_FILE, &a);
        } else {
            status = run(&a);
            // A pattern without a match makes the whole run an error, even if every other FILE
            // went well.
            status = r != ST_OK ? EXIT_ERROR : status;
        }
    }
    // a.files points into this list, so it is freed only once run has returned.
    free_files(files, nfiles);
    return status;
}
