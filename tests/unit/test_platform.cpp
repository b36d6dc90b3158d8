// The platform layer's own rules: which names are DOS devices, the
// temporary files that outputs go through, the times they take, the walk
// of a tree, and names in UTF-8.
#include <gtest/gtest.h>

#include <cerrno>
#if !defined(_WIN32)
#  include <csignal>
#  include <pthread.h>
#  include <sys/stat.h>
#endif
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "common/paths.h"
#include "platform/platform.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

TEST(DosDevice, TheNameBeforeTheFirstDotInAnyCase)
{
    struct row {
        const char* path;
        int device;
    };
    const row rows[] = {
        {"aux.bin", 1},   {"CON", 1},       {"nul.bin", 1},   {"Prn.x", 1},
        {"com1.bin", 1},  {"COM9", 1},      {"lpt1.x.bin", 1}, {"lPt9.qvz", 1},
        {"dir\\aux.bin", 1}, {"dir/con.bin", 1}, {"C:nul.bin", 1},
        {"com0.bin", 0},  {"com10.bin", 0}, {"lpt.bin", 0},   {"auxx.bin", 0},
        {"xaux.bin", 0},  {"au.bin", 0},    {"aux_.bin", 0},  {"", 0},
        {"aux.bin\\x", 0}, {"a.aux", 0},    {".aux", 0},      {"conin$", 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(plat_dos_device(r.path), r.device) << r.path;
}

class TempFile : public scratch_dir {};

// The name is 64 random bits, never the same twice: nothing about the
// process or the time lets another user plant a file or link there first.
TEST_F(TempFile, NamesAreRandomAndNew)
{
    std::set<std::string> names;
    for (int k = 0; k < 64; k++) {
        plat_temp t;
        ASSERT_EQ(plat_temp_open(&t, "", 0600), 0) << strerror(errno);
        std::string n = t.path;
        ASSERT_EQ(n.size(), 24u) << n;
        EXPECT_EQ(n.rfind(".qvz", 0), 0u) << n;
        EXPECT_EQ(n.substr(20), ".tmp");
        EXPECT_EQ(n.find_first_not_of("0123456789abcdef", 4), 20u) << n;
        names.insert(n);
        plat_temp_drop(&t);
    }
    EXPECT_EQ(names.size(), 64u);
    EXPECT_TRUE(listing().empty());
}

TEST_F(TempFile, CommitReplacesTheNameAndNothingElseStays)
{
    write_file("out", {'o', 'l', 'd'});
    fs::create_directory("sub");
    plat_temp t;
    ASSERT_EQ(plat_temp_open(&t, "sub/", 0666), 0);
    EXPECT_EQ(std::string(t.path).rfind("sub/.qvz", 0), 0u) << t.path;
    ASSERT_EQ(plat_write(t.fd, "new", 3), 0);
    ASSERT_EQ(plat_temp_commit(&t, "out", COMMIT_OVERWRITE), 0) << strerror(errno);
    plat_close_held(t.old);
    EXPECT_TRUE(read_file("out") == (bytes{'n', 'e', 'w'}));
    EXPECT_EQ(listing(), (std::vector<std::string>{"out", "sub"}));
    EXPECT_TRUE(fs::is_empty("sub"));
}

TEST_F(TempFile, FailedRenameRemovesItAndLeavesTheName)
{
    fs::create_directory("out");
    write_file("out/keep", {'k'});
    for (plat_commit how : {COMMIT_REPLACE, COMMIT_OVERWRITE}) {
        plat_temp t;
        ASSERT_EQ(plat_temp_open(&t, "", 0666), 0);
        ASSERT_EQ(plat_write(t.fd, "new", 3), 0);
        EXPECT_EQ(plat_temp_commit(&t, "out", how), -2);
        EXPECT_NE(errno, 0);
        EXPECT_EQ(listing(), std::vector<std::string>{"out"});
        EXPECT_TRUE(read_file("out/keep") == bytes{'k'});
    }
}

TEST_F(TempFile, MissingDirectoryFailsWithItsReason)
{
    plat_temp t;
    EXPECT_EQ(plat_temp_open(&t, "nodir/", 0666), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(listing().empty());
}

// The times given are the ones the committed file has, as the platform
// reads them back: a modification time a year back, an access time a day
// ahead, which no read moves (under relatime a read moves one older than
// the file's other times, and wine reads a file's first bytes as it opens
// it). Whole seconds, which every file system holds.
TEST_F(TempFile, CommittedFileHasTheTimesGiven)
{
    write_file("src", {'s'});
    FILE* f;
    plat_stat st;
    ASSERT_EQ(plat_open_input("src", true, &f, &st), 0);
    fclose(f);
    const int64_t day = int64_t(86400) * 1000000000;
    int64_t now = st.mtime_ns - st.mtime_ns % 1000000000;
    st.mtime_ns = now - 365 * day;
    st.atime_ns = now + day;
    plat_temp t;
    ASSERT_EQ(plat_temp_open(&t, "", 0666), 0);
    ASSERT_NE(plat_temp_stream(&t), nullptr);
    fputs("written before", t.f);   // still in the stream's buffer
    ASSERT_EQ(plat_temp_times(&t, &st), 0) << strerror(errno);
    ASSERT_EQ(plat_temp_commit(&t, "out", COMMIT_NEW), 0) << strerror(errno);
    plat_stat got;
    ASSERT_EQ(plat_open_input("out", true, &f, &got), 0);
    fclose(f);
    EXPECT_EQ(got.size, 14u);
    EXPECT_EQ(got.mtime_ns, st.mtime_ns);
    EXPECT_EQ(got.atime_ns, st.atime_ns);
}

class Walk : public scratch_dir {};

struct walked {
    std::map<std::string, std::pair<int, uint64_t>> seen;
};

int note(void* ctx, const char* path, int kind, uint64_t size)
{
    static_cast<walked*>(ctx)->seen[path] = {kind, kind == WALK_FILE ? size : 0};
    return 0;
}

// Every file under the directory, at any depth, with its size; no entry
// for a directory itself, a link neither followed nor taken for what it
// leads to, and a FIFO told from both.
TEST_F(Walk, EveryFileUnderTheTreeAndNothingElse)
{
    const std::string s(1, plat_path_rules()->seps[0]);
    fs::create_directories("t/a/b/c");
    fs::create_directories("t/empty");
    fs::create_directories("outside");
    write_file("t/one", bytes(1, 'x'));
    write_file("t/a/two", bytes(2, 'x'));
    write_file("t/a/b/c/three", bytes(3, 'x'));
    write_file("outside/far", bytes(4, 'x'));
    std::map<std::string, std::pair<int, uint64_t>> want = {
        {"t" + s + "one", {WALK_FILE, 1}},
        {"t" + s + "a" + s + "two", {WALK_FILE, 2}},
        {"t" + s + "a" + s + "b" + s + "c" + s + "three", {WALK_FILE, 3}},
    };
    std::error_code ec;
    fs::create_directory_symlink("../outside", "t/dirlink", ec);
    if (!ec && fs::is_symlink("t/dirlink"))
        want["t" + s + "dirlink"] = {WALK_LINK, 0};
    fs::create_symlink("one", "t/filelink", ec);
    if (!ec && fs::is_symlink("t/filelink"))
        want["t" + s + "filelink"] = {WALK_LINK, 0};
#if !defined(_WIN32)
    ASSERT_EQ(mkfifo("t/a/pipe", 0644), 0);
    want["t" + s + "a" + s + "pipe"] = {WALK_OTHER, 0};
#endif
    walked w;
    EXPECT_EQ(plat_walk("t", note, &w), 0);
    EXPECT_EQ(w.seen, want);
    // The same from "t/": no doubled separator.
    walked w2;
    EXPECT_EQ(plat_walk(("t" + s).c_str(), note, &w2), 0);
    EXPECT_EQ(w2.seen, want);

    walked none;
    EXPECT_EQ(plat_walk("t/one", note, &none), PLAT_NOT_DIR);
    EXPECT_EQ(plat_walk("missing", note, &none), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(none.seen.empty());
}

// A value from the callback stops the walk at once and comes back.
TEST_F(Walk, StopsWhereTheCallerSays)
{
    fs::create_directories("t/d");
    for (const char* n : {"t/a", "t/b", "t/d/c"})
        write_file(n, bytes(1, 'x'));
    int calls = 0;
    auto stop = [](void* ctx, const char*, int, uint64_t) {
        ++*static_cast<int*>(ctx);
        return 7;
    };
    EXPECT_EQ(plat_walk("t", stop, &calls), 7);
    EXPECT_EQ(calls, 1);
}

// The search tells a directory from a file, "." and ".." included.
TEST_F(Walk, SearchTellsDirectories)
{
    fs::create_directory("d");
    write_file("f", {'f'});
    find_rec rec;
    intptr_t h = plat_find_first("*", &rec);
    ASSERT_NE(h, -1);
    std::map<std::string, int> dirs;
    do
        dirs[plat_find_name(&rec)] = plat_find_is_dir(&rec);
    while (plat_find_next(h, &rec) == 0);
    plat_find_close(h);
    EXPECT_EQ(dirs, (std::map<std::string, int>{{".", 1}, {"..", 1}, {"d", 1}, {"f", 0}}));
}

// The packer's names: UTF-8 through every call, whatever the ANSI code page
// (on Windows the W calls; on POSIX bytes as ever).
class Utf8Names : public scratch_dir {
protected:
    void SetUp() override
    {
        scratch_dir::SetUp();
        plat_use_names(NAMES_UTF8);
    }
    void TearDown() override
    {
        plat_use_names(NAMES_NATIVE);
        scratch_dir::TearDown();
    }
};

// 表紙 is in code page 932 and not in 1252, é the other way round, Ω in
// 932 only and mapped to O by 1252's "best fit", the emoji in neither.
const char* const utf8_names[] = {"\xE8\xA1\xA8\xE7\xB4\x99.txt", "caf\xC3\xA9.txt",
                                  "\xCE\xA9mega.txt", "\xF0\x9F\x98\x80.txt", "plain.txt"};

// Made, found, looked at and removed under its own name by each call.
TEST_F(Utf8Names, EveryCallTakesAndGivesTheName)
{
    std::set<std::string> want;
    for (const char* name : utf8_names) {
        SCOPED_TRACE(name);
        plat_temp t;
        ASSERT_EQ(plat_temp_open(&t, "", 0666), 0) << strerror(errno);
        ASSERT_EQ(plat_write(t.fd, name, strlen(name)), 0);
        ASSERT_EQ(plat_temp_commit(&t, name, COMMIT_NEW), 0) << strerror(errno);
        plat_close_held(t.old);
        EXPECT_TRUE(fs::is_regular_file(fs::u8path(name)));
        EXPECT_EQ(plat_exists(name), 1);
        EXPECT_EQ(plat_is_link(name), 0);
        EXPECT_EQ(plat_size_of(name), strlen(name));
        EXPECT_EQ(plat_same_file(name, name), 1);
        plat_file_id id;
        EXPECT_EQ(plat_dir_of(name, &id), 0);
        want.insert(name);
    }
    find_rec rec;
    intptr_t h = plat_find_first("*.txt", &rec);
    ASSERT_NE(h, -1);
    std::set<std::string> seen;
    do
        seen.insert(plat_find_name(&rec));
    while (plat_find_next(h, &rec) == 0);
    plat_find_close(h);
    EXPECT_EQ(seen, want);
    for (const char* name : utf8_names) {
        SCOPED_TRACE(name);
        FILE* f;
        plat_stat st;
        ASSERT_EQ(plat_open_input(name, false, &f, &st), 0) << strerror(errno);
        char got[64] = {};
        EXPECT_EQ(fread(got, 1, sizeof got - 1, f), strlen(name));
        fclose(f);
        EXPECT_STREQ(got, name);
        EXPECT_EQ(plat_remove_same(name, &st), 0) << strerror(errno);
        EXPECT_FALSE(fs::exists(fs::u8path(name)));
    }
}

// 紙 is E7 B4 99 in UTF-8, and 99 is a lead byte in code page 932: taken
// for one, it would hide the separator after it.
TEST_F(Utf8Names, ASeparatorAfterAnyCharacterEndsTheDirectory)
{
    const path_rules* rules = plat_path_rules();
    EXPECT_EQ(rules->is_lead, nullptr);
    const std::string s(1, rules->seps[0]);
    const std::string dir = "\xE7\xB4\x99";
    size_t name_at, dot;
    split_last((dir + s + "a.txt").c_str(), rules, &name_at, &dot);
    EXPECT_EQ(name_at, dir.size() + 1);
    EXPECT_EQ(dot, dir.size() + 2);
    fs::create_directory(fs::u8path(dir));
    write_file(fs::u8path(dir + "/" + utf8_names[0]), bytes(5, 'x'));
    const std::map<std::string, std::pair<int, uint64_t>> want = {
        {dir + s + utf8_names[0], {WALK_FILE, 5}}};
    for (const std::string& top : {dir, dir + s}) {
        walked w;
        EXPECT_EQ(plat_walk(top.c_str(), note, &w), 0) << top;
        EXPECT_EQ(w.seen, want) << top;
    }
}

std::string written(const std::string& text)
{
    {
        FILE* f = fopen("text.out", "wb");
        EXPECT_NE(f, nullptr);
        if (!f)
            return "";
        EXPECT_EQ(plat_text(f, text.c_str()), 0);
        EXPECT_EQ(fclose(f), 0);
    }
    bytes b = read_file("text.out");
    return std::string(b.begin(), b.end());
}

std::string times(const std::string& s, int n)
{
    std::string out;
    for (int k = 0; k < n; k++)
        out += s;
    return out;
}

// Text goes out in pieces: a character cut between two would come out as
// '?'. Whatever code page the reader has, many characters read as that
// many of one, from any start; a character beyond the BMP is one mark at
// most, never two.
TEST_F(Utf8Names, TextReadsTheSameInPiecesOfAnyLength)
{
    EXPECT_EQ(written("qvz: a.txt: OK\n"), "qvz: a.txt: OK\n");
    const std::string rows[] = {"\xE8\xA1\xA8", "\xC3\xA9", "\xF0\x9F\x98\x80"};
    for (const std::string& c : rows) {
        SCOPED_TRACE(c);
        std::string one = written(c);
        ASSERT_FALSE(one.empty());
        EXPECT_EQ(written(times(c, 700)), times(one, 700));
        EXPECT_EQ(written("ab" + times(c, 701) + "\n"), "ab" + times(one, 701) + "\n");
    }
    EXPECT_NE(written("\xF0\x9F\x98\x80"), "??");
}

class NativeNames : public scratch_dir {};

// The unpacker's names are bytes in the ANSI code page: written as they
// are, even where they are not UTF-8.
TEST_F(NativeNames, TextIsWrittenAsItIs)
{
    const std::string s = "\x95\x5C\x8E\x86.bin \xE9 \xF0\x9F\x98\x80\n";
    FILE* f = fopen("text.out", "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(plat_text(f, s.c_str()), 0);
    EXPECT_EQ(fclose(f), 0);
    bytes b = read_file("text.out");
    EXPECT_EQ(std::string(b.begin(), b.end()), s);
}

#if !defined(_WIN32)
// The interrupts go to the main thread, which waits in calls the system
// breaks off: a worker's thread takes none, whatever the starter takes.
TEST(Threads, WorkersTakeNoInterrupt)
{
    struct seen {
        int held[4];
    } s = {};
    static const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    plat_thread t;
    ASSERT_EQ(plat_thread_start(
                  &t,
                  [](void* p) {
                      sigset_t cur;
                      pthread_sigmask(SIG_BLOCK, nullptr, &cur);
                      for (int k = 0; k < 4; k++)
                          static_cast<seen*>(p)->held[k] = sigismember(&cur, sigs[k]);
                  },
                  &s),
              0);
    plat_thread_join(&t);
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(s.held[k], 1) << "signal " << sigs[k];
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_EQ(sigismember(&mine, SIGINT), 0) << "the starter's own mask is left as it was";
}
#endif

}  // namespace
