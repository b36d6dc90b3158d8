// The packer's option parsing: one row per command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/status.h"
#include "packer/args.h"

namespace {

// What parse_args gave, with its strings copied: they point into the
// argument vector, which lives only as long as parse.
struct parsed {
    // ST_OK or one of the ARG_ codes. The files are filled in only for ST_OK, while the four
    // strings are taken for any result.
    int32_t result;
    // Good only for its plain values once parse returns: its string pointers and its file list are
    // set to null there, so tests read the copies in the other fields instead.
    qvz_args a;
    std::vector<std::string> files;
    // An index into files, or -1 when no operand compared equal to qvz_stdin.
    int stdin_at = -1;           // the operand that is standard input
    std::string out, ext, dir, bad;   // "(null)" for none
};

// Maps null to a visible text, so that an option not given differs from one given an empty value:
// "-e" with "" must report "", while "-l" without a file must report "(null)". The tests pass
// expected values through it too, so both sides of a comparison follow the same rule.
std::string copy(const char* s)
{
    return s ? std::string(s) : "(null)";
}

// Builds an argument vector shaped like the one main gets, runs parse_args on it, and copies out
// what the tests need before the words are destroyed.
parsed parse(std::vector<std::string> words)
{
    // The program's name takes slot 0, as in main, so the words under test start at index 1.
    std::vector<std::string> store = {"qvz"};
    store.insert(store.end(), words.begin(), words.end());
    std::vector<char*> argv;
    // The pointers are taken only after store has all its words, since growing the vector could
    // move the strings and leave earlier pointers dangling. For an empty word, &s[0] points at the
    // terminating zero, so it still reads as a valid empty string.
    for (std::string& s : store)
        argv.push_back(&s[0]);
    // The closing null is not counted: for the single word "a", argc is 2 and argv holds 3
    // pointers.
    argv.push_back(nullptr);
    parsed p;
    p.result = parse_args(int(store.size()), argv.data(), &p.a);
    // nfiles and files are read only on success, which includes a parse ended by help or version,
    // so parse_args has to set nfiles there as well.
    if (p.result == ST_OK)
        for (int k = 0; k < p.a.nfiles; k++) {
            p.files.push_back(p.a.files[k]);
            // Compares the pointer, not the text: a "-" that follows "--" is spelled the same but
            // names an ordinary file.
            if (p.a.files[k] == qvz_stdin)
                p.stdin_at = k;
        }
    // These four are read after a failure too, so parse_args must leave each one null or pointing
    // at a string on every path.
    p.out = copy(p.a.out);
    p.ext = copy(p.a.ext);
    p.dir = copy(p.a.dir);
    p.bad = copy(p.a.bad);
    // store dies on return, so pointers into it are dropped here, after the copying. A test that
    // used one by mistake would then meet null rather than freed memory.
    p.a.out = p.a.ext = p.a.dir = p.a.bad = nullptr;
    p.a.files = nullptr;
    return p;
}

struct row {
    std::vector<std::string> args;
    int32_t result;
    // on success: what was set
    int level;
    // Must be written in the order c, f, v, q whatever the order on the command line, because it
    // is compared as a string with what flags_of builds.
    const char* flags;   // letters of the booleans set: c f v q
    qvz_mode mode;
    const char* out;
    const char* ext;
    std::vector<std::string> files;
};

// Folds four booleans into one string, so a single comparison catches both a missing flag and one
// set without being asked for.
std::string flags_of(const qvz_args& a)
{
    std::string s;
    if (a.to_stdout)
        s += 'c';
    if (a.force)
        s += 'f';
    if (a.verbose)
        s += 'v';
    if (a.quiet)
        s += 'q';
    return s;
}

TEST(ParseArgs, CommandLines)
{
    // Clustered letters are read left to right, and a letter that takes a value uses the rest of
    // its word, or else the next word. So "-9fo" "x" gives level 9, force and out "x", and "-9T0"
    // gives level 9 with "0" as the value of -T. Level 6 is what remains when none is chosen.
    const row rows[] = {
        {{"a"}, ST_OK, 6, "", MODE_PACK, nullptr, nullptr, {"a"}},
        {{"-9", "a", "b"}, ST_OK, 9, "", MODE_PACK, nullptr, nullptr, {"a", "b"}},
        {{"-9v", "a"}, ST_OK, 9, "v", MODE_PACK, nullptr, nullptr, {"a"}},
        {{"-v1", "a"}, ST_OK, 1, "v", MODE_PACK, nullptr, nullptr, {"a"}},
        {{"-19", "a"}, ST_OK, 9, "", MODE_PACK, nullptr, nullptr, {"a"}},   // the last wins
        {{"--fast", "a"}, ST_OK, 1, "", MODE_PACK, nullptr, nullptr, {"a"}},
        {{"--best", "a"}, ST_OK, 9, "", MODE_PACK, nullptr, nullptr, {"a"}},
        {{"a", "-f", "b", "-q"}, ST_OK, 6, "fq", MODE_PACK, nullptr, nullptr, {"a", "b"}},
        {{"-c", "a"}, ST_OK, 6, "c", MODE_PACK, nullptr, nullptr, {"a"}},
        {{"-cf", "a"}, ST_OK, 6, "cf", MODE_PACK, nullptr, nullptr, {"a"}},
        {{"-o", "x.qvz", "a"}, ST_OK, 6, "", MODE_PACK, "x.qvz", nullptr, {"a"}},
        {{"-ox.qvz", "a"}, ST_OK, 6, "", MODE_PACK, "x.qvz", nullptr, {"a"}},
        {{"-9fo", "x", "a"}, ST_OK, 9, "f", MODE_PACK, "x", nullptr, {"a"}},
        {{"-e", "bin", "data"}, ST_OK, 6, "", MODE_PACK, nullptr, "bin", {"data"}},
        {{"-ebin", "data"}, ST_OK, 6, "", MODE_PACK, nullptr, "bin", {"data"}},
        {{"-o", "-v", "a"}, ST_OK, 6, "", MODE_PACK, "-v", nullptr, {"a"}},   // a value
        {{"-t", "a.qvz", "b.qvz"}, ST_OK, 6, "", MODE_TEST, nullptr, nullptr, {"a.qvz", "b.qvz"}},
        {{"--list", "a.qvz"}, ST_OK, 6, "", MODE_LIST, nullptr, nullptr, {"a.qvz"}},
        {{"--", "-9", "--", "-"}, ST_OK, 6, "", MODE_PACK, nullptr, nullptr, {"-9", "--", "-"}},
        {{"-v", "--", "-f"}, ST_OK, 6, "v", MODE_PACK, nullptr, nullptr, {"-f"}},
        {{"--stdout", "--force", "--verbose", "--quiet", "a"}, ST_OK, 6, "cfvq", MODE_PACK,
         nullptr, nullptr, {"a"}},
        {{"-d", "a.qvz", "b.qvz"}, ST_OK, 6, "", MODE_DECODE, nullptr, nullptr, {"a.qvz", "b.qvz"}},
        {{"--decompress", "-k", "a.qvz"}, ST_OK, 6, "", MODE_DECODE, nullptr, nullptr, {"a.qvz"}},
        {{"-dc", "a.qvz", "b.qvz"}, ST_OK, 6, "c", MODE_DECODE, nullptr, nullptr, {"a.qvz", "b.qvz"}},
        {{"-dfo", "x", "a.qvz"}, ST_OK, 6, "f", MODE_DECODE, "x", nullptr, {"a.qvz"}},
        {{"-dt", "a.qvz"}, ST_OK, 6, "", MODE_TEST, nullptr, nullptr, {"a.qvz"}},
        {{"-d"}, ST_OK, 6, "", MODE_DECODE, nullptr, nullptr, {"-"}},   // standard input
        {{"-d", "-", "a.qvz"}, ST_OK, 6, "", MODE_DECODE, nullptr, nullptr, {"-", "a.qvz"}},
        {{"-T", "4", "a"}, ST_OK, 6, "", MODE_PACK, nullptr, nullptr, {"a"}},
        {{"-9T0", "a"}, ST_OK, 9, "", MODE_PACK, nullptr, nullptr, {"a"}},
        {{"--threads=256", "a"}, ST_OK, 6, "", MODE_PACK, nullptr, nullptr, {"a"}},
        {{"--exact", "a"}, ST_OK, 9, "", MODE_PACK, nullptr, nullptr, {"a"}},
        {{"-1", "--exact", "a"}, ST_OK, 9, "", MODE_PACK, nullptr, nullptr, {"a"}},
        // standard input, packed to standard output unless -o; read with -t
        {{}, ST_OK, 6, "c", MODE_PACK, nullptr, nullptr, {"-"}},
        {{"-9", "--"}, ST_OK, 9, "c", MODE_PACK, nullptr, nullptr, {"-"}},
        {{"-"}, ST_OK, 6, "c", MODE_PACK, nullptr, nullptr, {"-"}},
        {{"-o", "x.qvz", "-"}, ST_OK, 6, "", MODE_PACK, "x.qvz", nullptr, {"-"}},
        {{"-e", "tar", "-c"}, ST_OK, 6, "c", MODE_PACK, nullptr, "tar", {"-"}},
        {{"-t"}, ST_OK, 6, "", MODE_TEST, nullptr, nullptr, {"-"}},
        // long options by any start that is theirs alone, --threads' value apart
        {{"--dec", "a.qvz"}, ST_OK, 6, "", MODE_DECODE, nullptr, nullptr, {"a.qvz"}},
        {{"--fas", "--verb", "a"}, ST_OK, 1, "v", MODE_PACK, nullptr, nullptr, {"a"}},
        {{"--threads", "4", "a"}, ST_OK, 6, "", MODE_PACK, nullptr, nullptr, {"a"}},
        {{"--th", "4", "a"}, ST_OK, 6, "", MODE_PACK, nullptr, nullptr, {"a"}},
        {{"--s", "--fo", "a"}, ST_OK, 6, "cf", MODE_PACK, nullptr, nullptr, {"a"}},
        {{"-r", "d"}, ST_OK, 6, "", MODE_PACK, nullptr, nullptr, {"d"}},
        {{"--rec", "-9", "d", "e"}, ST_OK, 9, "", MODE_PACK, nullptr, nullptr, {"d", "e"}},
    };
    for (const row& t : rows) {
        // Serves as the failure message and is also searched below for --exact and -r, so how a
        // row spells those options matters.
        std::string line;
        for (const std::string& s : t.args)
            line += s + " ";
        SCOPED_TRACE(line);
        parsed p = parse(t.args);
        // Stops the whole test, not just this row, since the remaining fields mean little when the
        // result is wrong.
        ASSERT_EQ(p.result, t.result);
        EXPECT_EQ(p.a.level, t.level);
        // Found by its full spelling, so a row using a shortened --exact would be expected to
        // leave exact unset.
        EXPECT_EQ(p.a.exact, line.find("--exact") != std::string::npos);
        EXPECT_EQ(flags_of(p.a), t.flags);
        EXPECT_EQ(p.a.mode, t.mode);
        EXPECT_EQ(p.out, copy(t.out));
        EXPECT_EQ(p.ext, copy(t.ext));
        EXPECT_EQ(p.files, t.files);
        EXPECT_FALSE(p.a.help || p.a.version);
        // Matches "-r" and also "--rec", whose second dash is followed by r. A cluster such as
        // "-9r" would not match, so a row here must put the r right after a dash.
        EXPECT_EQ(p.a.recursive, line.find("-r") != std::string::npos);
        // "-" as an operand is standard input, unless after "--".
        for (int k = 0; k < int(t.files.size()); k++) {
            if (t.files[size_t(k)] == "-") {
                // Only the first word is checked for "--". In "-- -9 -- -" the file at index 2 is
                // "-", yet stdin_at must not be 2; in "-9 --" no operand follows, so the implied
                // "-" is standard input. A new row with "--" further along and a literal "-" after
                // it would need a finer check.
                EXPECT_EQ(p.stdin_at == k, t.args.empty() || t.args.front() != "--");
            }
        }
    }
}

// The long forms of -o and -e, -o - for standard output, the output
// directory, and --rm against -k: the later of the two wins.
TEST(ParseArgs, OutputsAndRemoval)
{
    // In "-do-" the value of -o is the "-" that ends the word, so out stays null and to_stdout is
    // set instead. "-rOout" is likewise -r, then -O with "out".
    struct out_row {
        std::vector<std::string> args;
        const char* out;
        const char* ext;
        const char* dir;
        bool to_stdout, rm;
    } rows[] = {
        {{"--output=x.qvz", "a"}, "x.qvz", nullptr, nullptr, false, false},
        {{"--output", "x.qvz", "a"}, "x.qvz", nullptr, nullptr, false, false},
        {{"-o", "-", "a"}, nullptr, nullptr, nullptr, true, false},
        {{"-do-", "a.qvz"}, nullptr, nullptr, nullptr, true, false},
        {{"--ext=bin", "data"}, nullptr, "bin", nullptr, false, false},
        {{"--ext", "bin", "data"}, nullptr, "bin", nullptr, false, false},
        {{"-O", "out", "a", "b"}, nullptr, nullptr, "out", false, false},
        {{"-rOout", "d"}, nullptr, nullptr, "out", false, false},
        {{"-d", "--output-dir=out", "a.qvz"}, nullptr, nullptr, "out", false, false},
        {{"--rm", "a"}, nullptr, nullptr, nullptr, false, true},
        {{"--rm", "-k", "a"}, nullptr, nullptr, nullptr, false, false},
        {{"-k", "--rm", "-d", "a.qvz"}, nullptr, nullptr, nullptr, false, true},
    };
    for (const out_row& t : rows) {
        // Every row needs at least two words, because args[1] is read unchecked.
        SCOPED_TRACE(t.args[0] + " " + t.args[1]);
        parsed p = parse(t.args);
        ASSERT_EQ(p.result, ST_OK);
        EXPECT_EQ(p.out, copy(t.out));
        EXPECT_EQ(p.ext, copy(t.ext));
        EXPECT_EQ(p.dir, copy(t.dir));
        EXPECT_EQ(p.a.to_stdout, t.to_stdout);
        EXPECT_EQ(p.a.rm, t.rm);
    }
}

TEST(ParseArgs, UsageErrors)
{
    struct bad_row {
        std::vector<std::string> args;
        int32_t result;
        // What the error names: the whole word for an unknown or ambiguous option ("-9x", not
        // "x"), the option itself when its value is missing, the value alone when that is refused
        // ("257" for "-T257"), a fixed phrase for a conflict, and null when there is no file.
        const char* bad;
    } rows[] = {
        {{"-x", "a"}, ARG_UNKNOWN, "-x"},
        {{"-9x", "a"}, ARG_UNKNOWN, "-9x"},
        {{"-0", "a"}, ARG_UNKNOWN, "-0"},
        {{"--bogus", "a"}, ARG_UNKNOWN, "--bogus"},
        {{"--fastest", "a"}, ARG_UNKNOWN, "--fastest"},
        {{"--=x", "a"}, ARG_UNKNOWN, "--=x"},
        {{"--fa=1", "a"}, ARG_UNKNOWN, "--fa=1"},      // --fast takes no value
        {{"--f", "a"}, ARG_AMBIGUOUS, "--f"},          // --fast, --force
        {{"--ver", "a"}, ARG_AMBIGUOUS, "--ver"},      // --verbose, --version
        {{"--t=3", "a"}, ARG_AMBIGUOUS, "--t=3"},      // --test, --threads
        {{"a", "--threads"}, ARG_VALUE, "--threads"},
        {{"a", "-o"}, ARG_VALUE, "-o"},
        {{"a", "-e"}, ARG_VALUE, "-e"},
        {{"a", "-O"}, ARG_VALUE, "-O"},
        {{"a", "--output"}, ARG_VALUE, "--output"},
        {{"a", "--output-dir"}, ARG_VALUE, "--output-dir"},
        {{"--rm", "-c", "a"}, ARG_CONFLICT, "--rm and -c, -t or -l"},
        {{"--rm", "-t", "a.qvz"}, ARG_CONFLICT, "--rm and -c, -t or -l"},
        {{"-O", "d", "-o", "x", "a"}, ARG_CONFLICT, "--output-dir and -o, -c, -t or -l"},
        {{"-O", "d", "-l", "a"}, ARG_CONFLICT, "--output-dir and -o, -c, -t or -l"},
        {{"-e", "jpeg", "a"}, ARG_EXT, "jpeg"},
        {{"-e", "", "a"}, ARG_EXT, ""},
        {{"-e", "t*t", "a"}, ARG_EXT, "t*t"},
        {{"-e", "a/b", "a"}, ARG_EXT, "a/b"},
        {{"-t", "-l", "a"}, ARG_CONFLICT, "-t and -l"},
        {{"-o", "x", "-c", "a"}, ARG_CONFLICT, "-o and -c"},
        {{"-t", "-c", "a"}, ARG_CONFLICT, "-t and -o, -c or -e"},
        {{"-l", "-e", "txt", "a"}, ARG_CONFLICT, "-l and -o, -c or -e"},
        {{"-o", "x", "a", "b"}, ARG_ONE_FILE, "-o"},
        {{"-c", "a", "b"}, ARG_ONE_FILE, "-c"},
        {{"-l"}, ARG_NO_FILE, nullptr},
        {{"-r", "--"}, ARG_NO_FILE, nullptr},
        {{"-", "a"}, ARG_STDIN, "-"},
        {{"a", "-", "-9"}, ARG_STDIN, "-"},
        {{"-r", "-d", "a"}, ARG_CONFLICT, "-r and -d, -t or -l"},
        {{"-t", "--recursive", "a"}, ARG_CONFLICT, "-r and -d, -t or -l"},
        {{"-r", "-e", "txt", "a"}, ARG_CONFLICT, "-r and -o, -c or -e"},
        {{"-r", "-"}, ARG_CONFLICT, "-r and -"},
        {{"-d", "-e", "txt", "a"}, ARG_CONFLICT, "-d and -e"},
        {{"-do", "x", "a", "b"}, ARG_ONE_FILE, "-o"},
        {{"--exact", "-6", "a"}, ARG_CONFLICT, "--exact and a level other than -9"},
        {{"-T", "x", "a"}, ARG_THREADS, "x"},
        {{"-T", "", "a"}, ARG_THREADS, ""},
        {{"-T257", "a"}, ARG_THREADS, "257"},
        {{"--threads=-1", "a"}, ARG_THREADS, "-1"},
        {{"--threads=99999999999", "a"}, ARG_THREADS, "99999999999"},
        {{"a", "-T"}, ARG_VALUE, "-T"},
    };
    for (const bad_row& t : rows) {
        std::string line;
        for (const std::string& s : t.args)
            line += s + " ";
        SCOPED_TRACE(line);
        parsed p = parse(t.args);
        EXPECT_EQ(p.result, t.result);
        // Going through copy keeps a null apart from an empty value, which the "-e" and "-T" rows
        // with "" depend on.
        EXPECT_EQ(p.bad, copy(t.bad));
    }
}

TEST(ParseArgs, ThreadCounts)
{
    // 0 stands both for no option and for an explicit "-T0". 256 is accepted here and 257 is
    // refused in UsageErrors, which pins the upper limit. With "-T3 -T 7" the later count wins.
    const std::pair<std::vector<std::string>, int> rows[] = {
        {{"a"}, 0}, {{"-T", "4", "a"}, 4}, {{"-9T0", "a"}, 0}, {{"-T16", "a"}, 16},
        {{"--threads=256", "a"}, 256}, {{"-T3", "-T", "7", "a"}, 7},
        {{"--threads", "8", "a"}, 8}, {{"--thr=5", "a"}, 5},
    };
    for (const auto& t : rows) {
        parsed p = parse(t.first);
        ASSERT_EQ(p.result, ST_OK);
        EXPECT_EQ(p.a.threads, t.second);
    }
}

TEST(ParseArgs, HelpAndVersionStopTheParse)
{
    parsed h = parse({"-x", "--help"});
    EXPECT_EQ(h.result, ARG_UNKNOWN);   // taken in order, as getopt does
    // The h ends the parse inside the first word, so the unknown "-x" after it is never reached;
    // in the case above, "-x" comes first and fails.
    h = parse({"-9h", "-x"});
    EXPECT_EQ(h.result, ST_OK);
    EXPECT_TRUE(h.a.help);
    parsed v = parse({"--version"});
    EXPECT_EQ(v.result, ST_OK);
    EXPECT_TRUE(v.a.version);
    // An -o without a value would give ARG_VALUE, but -V has already ended the parse with success.
    v = parse({"-V", "-o"});
    EXPECT_EQ(v.result, ST_OK);
    EXPECT_TRUE(v.a.version);
}

}  // namespace
