/*
 * Turns a result code into one line on standard error, and prints formatted text through the
 * platform layer. say searches a constant table from the top for the first row that fits the code,
 * the case at hand and the kind of output; fill then writes that row's text, replacing each key in
 * braces from the caller's msg_detail. The order of the rows is thus part of the logic. vtell and
 * tell do not use the table: they format the whole text in memory and hand it to plat_text in one
 * call. No state is kept between calls.
 */
#include "packer/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/status.h"
#include "packer/args.h"
#include "packer/codes.h"
#include "platform/platform.h"

namespace {

// One bit for each case, so that a row can serve several at once. The WHEN_ values have to stay
// below 8, or their bits would run into STDOUT. ANY does not take in PARSING or TREE, whose codes
// need rows of their own.
enum : unsigned {
    PACKING = 1u << WHEN_PACKING,
    TESTING = 1u << WHEN_TESTING,
    DECODING = 1u << WHEN_DECODING,
    PARSING = 1u << WHEN_PARSING,
    TREE = 1u << WHEN_TREE,
    READING = TESTING | DECODING,
    ANY = PACKING | READING,
    STDOUT = 1u << 8,   // only for standard output ("" as the output)
};

// In {}: {why} errno's text, {out}, {restored}, {by}, {bad}, {max} the
// largest size, {threads} the most threads, {n} and {of} a count of a
// whole, {matches} the long options that {bad} starts. The first row of a code for
// the case wins. A null text is the library's own sentence.
struct message {
    int32_t code;
    // A set of the case bits above, with STDOUT added for a row that applies only when the output
    // is "".
    unsigned when;
    const char* text;
};

// A narrow row must stand before a wide one of the same code. PK_WRITE with the output "" takes
// the row for standard output; with "a.qvz" that row is passed over and the next one, which names
// the file, is taken.
const message messages[] = {
    {PK_OPEN, ANY, "{why}"},
    {PK_NOT_REGULAR, ANY, "not a regular file"},
    {PK_IS_DIR, PACKING, "a directory; use -r to pack the files under it"},
    {PK_IS_DIR, ANY, "not a regular file"},
    {PK_LINK, PACKING, "a symbolic link, not followed; use -f to pack the file it leads to"},
    {PK_EMPTY, PACKING, "empty file: the unpacker cannot restore 0 bytes"},
    {PK_TOO_LARGE, PACKING, "larger than {max} bytes, the most a container holds"},
    {PK_CHANGED, PACKING, "file changed as it was read; nothing written"},
    {PK_READ, PACKING | DECODING, "read error: {why}"},
    {PK_NO_MATCH, ANY, "no file matches"},
    {PK_PATH_LONG, ANY, "path too long"},
    {PK_EXT_LONG, PACKING,
     "extension longer than 3 bytes: the unpacker would restore it as .dec; use -e EXT"},
    {PK_EXT_BAD, PACKING,
     "extension holds a byte the unpacker does not accept (only printable ASCII, none of "
     "\" \\ ? * < > | : /); use -e EXT"},
    {PK_NAME_LONG, PACKING,
     "the base name of {out} has 64 bytes or more: the unpacker cannot restore it"},
    {PK_NAME_LONG, TESTING, "base name of 64 bytes or more: the unpacker refuses it"},
    {PK_NAME_LONG, DECODING,
     "base name of 64 bytes or more: the unpacker refuses it; use -o NAME"},
    {PK_SAME_FILE, ANY | STDOUT, "standard output is FILE itself"},
    {PK_SAME_FILE, PACKING, "the container would replace FILE itself; use -o NAME"},
    {PK_SAME_FILE, DECODING, "the output would replace FILE itself; use -o NAME"},
    {PK_EXISTS, ANY, "{out} already exists; use -f to replace it"},
    {PK_CLAIMED, PACKING,
     "{out} is the container of {by}, given before it; pack it on its own with "
     "--output-dir DIR"},
    {PK_CLAIMED, DECODING,
     "{out} is the output of {by}, given before it; decode it on its own with -o NAME"},
    {PK_NAME_BAD, PACKING,
     "the unpacker would restore it as '{restored}', a name it cannot create; use -o NAME "
     "or -e EXT"},
    {PK_NAME_BAD, TESTING, "the unpacker cannot create the restored name '{restored}'"},
    {PK_NAME_BAD, DECODING,
     "the unpacker would restore it as '{restored}', a name it cannot create; use -o NAME"},
    {ERR_NO_MEM, ANY, "out of memory"},
    {PK_ENCODE, PACKING, "internal error: the encoder failed"},
    {PK_STREAM_LARGE, PACKING, "the stream would exceed {max} bytes, the most a container holds"},
    {PK_VERIFY, PACKING, "internal error: the stream does not decode to FILE; nothing written"},
    {PK_TEMP, ANY, "cannot create a temporary file beside {out}: {why}"},
    {PK_RENAME, ANY, "cannot rename the temporary file to {out}: {why}"},
    {PK_WRITE, ANY | STDOUT, "write error on standard output: {why}"},
    {PK_WRITE, ANY, "write error on {out}: {why}; nothing written"},
    {PK_NOT_BACK, PACKING, "{out}, read back, does not give FILE; FILE kept"},
    {PK_BACK_READ, PACKING, "cannot read {out} back: {why}; FILE kept"},
    {PK_RM_CHANGED, PACKING, "changed since it was packed; kept"},
    {PK_RM_CHANGED, DECODING, "changed since it was decoded; kept"},
    {PK_RM, ANY, "cannot remove it: {why}"},
    {QVZ_ERR_SHORT, READING, "not a container: shorter than its header"},
    {QVZ_ERR_MAGIC, READING, "not a container: wrong magic"},
    {QVZ_ERR_SIZE, READING, "not a container: a size above {max} bytes"},
    {PK_ZERO, READING, "a size of 0 in the header"},
    {ERR_BAD_REF, READING, nullptr},
    {ERR_OVERRUN, READING, nullptr},
    {PK_TTY_OUT, PACKING, "a container is not written to a terminal; use -f to force"},
    {PK_TTY_IN, READING, "a container is not read from a terminal; use -f to force"},
    {PK_AFTER, READING, "warning: {n} bytes after the end of the stream, ignored"},
    {PK_FILE_SHORT, TESTING, "the file has {n} bytes, fewer than the {of} its header gives"},

    // -r: each FILE that would not come back under its own name, before
    // anything is written
    {PK_NO_EXT, TREE, "not packed: no extension, so it would come back as {restored}"},
    {PK_EXT_LONG, TREE,
     "not packed: an extension longer than 3 bytes, so it would come back as {restored}"},
    {PK_EXT_BAD, TREE,
     "not packed: its extension holds a byte the unpacker does not accept, so it would come "
     "back as {restored}"},
    {PK_NAME_LONG, TREE,
     "not packed: the base name of {out} has 64 bytes or more, which the unpacker refuses"},
    {PK_NAME_BAD, TREE,
     "not packed: it would come back as '{restored}', a name the unpacker cannot create"},
    {PK_CLAIMED, TREE, "not packed: {out} is the container of {by}, which comes first"},
    {PK_EMPTY, TREE, "not packed: empty file, which the unpacker cannot restore"},
    {PK_TOO_LARGE, TREE, "not packed: larger than {max} bytes, the most a container holds"},
    {PK_TREE_LINK, TREE, "not packed: a link, which -r does not follow"},
    {PK_NOT_REGULAR, TREE, "not packed: not a regular file"},
    {PK_NOT_CONTAINER, TREE,
     "not packed: not a container, though its container would have its name"},
    {PK_DIR_READ, TREE, "cannot read the directory: {why}"},
    {PK_TREE_LEFT, TREE, "{n} of {of} files not packed, as named above; the others are packed"},

    {ARG_UNKNOWN, PARSING, "unknown option '{bad}'"},
    {ARG_VALUE, PARSING, "option {bad} needs a value"},
    {ARG_EXT, PARSING,
     "-e '{bad}': an extension is 1 to 3 printable ASCII bytes, none of \" \\ ? * < > | : /"},
    {ARG_CONFLICT, PARSING, "cannot combine {bad}"},
    {ARG_ONE_FILE, PARSING, "{bad} takes one FILE only"},
    {ARG_NO_FILE, PARSING, "no FILE given"},
    {ARG_STDIN, PARSING, "standard input (-) is packed on its own: give no other FILE"},
    {ARG_THREADS, PARSING, "-T '{bad}': a number of threads from 0 (one per core) to {threads}"},
    {ARG_AMBIGUOUS, PARSING, "option '{bad}' is ambiguous; possibilities: {matches}"},
};

// errno's text, or nothing for a failure that set none.
const char* why(int err)
{
    return err ? strerror(err) : "unknown error";
}

// text with its {} filled, to standard error.
void fill(const char* text, const msg_detail* d)
{
    for (const char* p = text; *p; p++) {
        // A brace that is never closed gives null here and is printed as an ordinary character.
        const char* end = *p == '{' ? strchr(p, '}') : nullptr;
        if (!end) {
            fputc(*p, stderr);
            continue;
        }
        // The text between the braces: for "{why}" end is 4 past p, so the key has 3 characters.
        std::string_view key(p + 1, size_t(end - p - 1));
        // A key without a branch here prints nothing, so a new key in the table needs one too.
        // Names go through plat_text, as in vtell, while numbers and errno texts go straight to
        // the stream.
        if (key == "why")
            fputs(why(d->err), stderr);
        else if (key == "out")
            plat_text(stderr, d->out);
        else if (key == "restored")
            plat_text(stderr, d->restored);
        else if (key == "by")
            plat_text(stderr, d->claimed_by);
        else if (key == "bad")
            plat_text(stderr, d->bad);
        else if (key == "max")
            fprintf(stderr, "%lu", static_cast<unsigned long>(QVZ_MAX_SIZE));
        else if (key == "threads")
            fprintf(stderr, "%d", QVZ_THREADS_MAX);
        else if (key == "n" || key == "of")
            fprintf(stderr, "%llu", static_cast<unsigned long long>(key == "n" ? d->n : d->of));
        else if (key == "matches")
            long_matches(d->bad, stderr);
        // Goes on behind the closing brace, as the loop adds one more. Inserted values are not
        // scanned again, so braces within a file name are printed as they are.
        p = end;
    }
}

}  // namespace

// d must not be null, since its output is read for every code; callers with nothing to tell pass
// an empty detail. A null name leaves out the part before the message, as for failures of the
// whole run.
void say(const char* name, int32_t code, msg_when when, const msg_detail* d)
{
    fputs("qvz: ", stderr);
    if (name) {
        plat_text(stderr, name);
        fputs(": ", stderr);
    }
    // A null output means that none is known and differs from "", which stands for standard
    // output.
    bool to_stdout = d->out && !d->out[0];
    for (const message& m : messages) {
        // Passes over a row with another code, one not meant for this case, and one for standard
        // output when the output is a file or unknown.
        if (m.code != code || !(m.when & (1u << when)) || ((m.when & STDOUT) && !to_stdout))
            continue;
        // A row with no text still matters: it marks the code as known in this case and leaves the
        // sentence to the library.
        if (m.text)
            fill(m.text, d);
        else
            fputs(qvz_strerror(code), stderr);
        fputc('\n', stderr);
        return;
    }
    // Reached only when no row fits. Packing shows the bare number, so a code that lacks a row can
    // still be told apart.
    if (when == WHEN_PACKING)
        fprintf(stderr, "error %ld\n", static_cast<long>(code));
    else
        fputs("unknown error\n", stderr);
}

// Returns what plat_text gives, or -1 when formatting or memory fails. The caller out reads errno
// after a failure, so nothing here should reset it.
int vtell(FILE* f, const char* fmt, va_list ap)
{
    char buf[1024];
    va_list again;
    // Copied before the first vsnprintf, which uses up ap; the second formatting needs a fresh
    // list.
    va_copy(again, ap);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    int r = -1;
    // n leaves out the terminator, so 1023 characters still fit in buf, while 1024 go to the heap
    // with 1025 bytes.
    if (n >= 0 && size_t(n) < sizeof buf) {
        r = plat_text(f, buf);
    } else if (n >= 0) {
        // A line with long names: formatted again whole.
        char* big = static_cast<char*>(malloc(size_t(n) + 1));
        if (big) {
            vsnprintf(big, size_t(n) + 1, fmt, again);
            r = plat_text(f, big);
            free(big);
        } else {
            // Set by hand so that out has a true reason to record instead of falling back on EIO.
            errno = ENOMEM;
        }
    }
    va_end(again);
    return r;
}

int tell(FILE* f, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vtell(f, fmt, ap);
    va_end(ap);
    return r;
}
