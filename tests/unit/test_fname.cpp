#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/status.h"
#include "common/paths.h"
#include "test_util.h"

namespace {


// Markers for an output that must be left as it was, and one not asked for.
const std::string unwritten = "\x01not written";
const std::string unasked = "\x01not asked";

struct row {
    std::string path;
    int32_t result;
    std::string dir;
    std::string name;
    std::string ext;
};

// Each buffer starts full of 'Z'; unwritten means it still is.
void check(const row& t, const path_rules& rules)
{
    SCOPED_TRACE("path \"" + t.path + "\"");
    char dir[PATH_BUF], name[NAME_BUF], ext[EXT_BUF];
    memset(dir, 'Z', sizeof dir);
    memset(name, 'Z', sizeof name);
    memset(ext, 'Z', sizeof ext);
    int32_t r = split_path(t.path.c_str(), t.dir == unasked ? nullptr : dir,
                           t.name == unasked ? nullptr : name, t.ext == unasked ? nullptr : ext,
                           &rules);
    EXPECT_EQ(r, t.result);
    auto expect = [](const std::string& want, const char* buf, size_t size, const char* what) {
        if (want == unasked)
            return;
        if (want == unwritten) {
            for (size_t k = 0; k < size; k++)
                ASSERT_EQ(buf[k], 'Z') << what << " was written";
            return;
        }
        ASSERT_TRUE(memchr(buf, '\0', size)) << what << " not terminated";
        EXPECT_EQ(std::string(buf), want) << what;
    };
    expect(t.dir, dir, sizeof dir, "dir");
    expect(t.name, name, sizeof name, "name");
    expect(t.ext, ext, sizeof ext, "ext");
}

std::string times(size_t n, char c)
{
    return std::string(n, c);
}

// Rows that read the same under every rule set, written with '\'.
const row common_rows[] = {
    {"", 0, "", "", ""},
    {"a", 0, "", "a", ""},
    {"a.b", 0, "", "a", "b"},
    {".b", 0, "", "", "b"},
    {"a.", 0, "", "a", ""},
    {".", 0, "", "", ""},
    {"..", 0, "", ".", ""},
    {"dir\\a.b.c", 0, "dir\\", "a.b", "c"},
    {"d.x\\f", 0, "d.x\\", "f", ""},
    {"a.b\\c.d", 0, "a.b\\", "c", "d"},
    {"dir\\", 0, "dir\\", "", ""},
    {"\\a", 0, "\\", "a", ""},
    {"x\\.", 0, "x\\", "", ""},
    {"pack\\a*.*", 0, "pack\\", "a*", "*"},
    {"a b.c d", 0, "", "a b", "c d"},
    {times(63, 'n'), 0, "", times(63, 'n'), ""},
    {times(64, 'n'), ERR_NAME_LONG, unwritten, unwritten, ""},
    {times(63, 'n') + "." + times(15, 'e'), 0, "", times(63, 'n'),
     times(15, 'e')},
    {times(63, 'n') + "." + times(16, 'e'), ERR_EXT_LONG, unwritten, unwritten, unwritten},
    {times(64, 'n') + "." + times(15, 'e'), ERR_NAME_LONG, unwritten, unwritten,
     times(15, 'e')},
    {times(63, 'n') + "." + times(16, 'e'), 0, "", times(63, 'n'), unasked},
    {"d\\" + times(64, 'n') + ".e", 0, "d\\", unasked, unasked},
    {times(255, 'n'), ERR_NAME_LONG, unwritten, unwritten, ""},
    {times(255, 'n'), 0, "", unasked, unasked},
    {times(256, 'n'), ERR_PATH_LONG, unwritten, unwritten, unwritten},
    {times(252, 'n') + ".bin", ERR_PATH_LONG, unwritten, unwritten, unwritten},
};

std::string to_posix(std::string v)
{
    if (v == unwritten || v == unasked)
        return v;
    for (char& c : v)
        if (c == '\\')
            c = '/';
    return v;
}

TEST(SplitPath, CommonRowsOnWindows)
{
    for (const row& t : common_rows) {
        check(t, win_1252);
        check(t, win_932);
    }
}

TEST(SplitPath, CommonRowsOnPosixWithSlash)
{
    for (const row& t : common_rows) {
        row p = {to_posix(t.path), t.result, to_posix(t.dir), to_posix(t.name), to_posix(t.ext)};
        check(p, posix);
    }
}

// The Windows search reads '/' as a separator and "C:name" in the current
// directory of C:, so the prefix ends there too.
TEST(SplitPath, WindowsSlashAndDriveEndTheDirectory)
{
    const row rows[] = {
        {"C:f.b", 0, "C:", "f", "b"},
        {"C:", 0, "C:", "", ""},
        {"C:\\x\\y.z", 0, "C:\\x\\", "y", "z"},
        {"d/x.y", 0, "d/", "x", "y"},
        {"pack/a*.bin", 0, "pack/", "a*", "bin"},
        {"a\\b/c.d", 0, "a\\b/", "c", "d"},
        {"1:f.b", 0, "", "1:f", "b"},    // not a drive letter
        {"aC:f", 0, "", "aC:f", ""},     // not at the start
    };
    for (const row& t : rows) {
        check(t, win_1252);
        check(t, win_932);
    }
}

TEST(SplitPath, PosixTakesBackslashAndColonAsBytes)
{
    const row rows[] = {
        {"C:f.b", 0, "", "C:f", "b"},
        {"d\\x.y", 0, "", "d\\x", "y"},
        {"/", 0, "/", "", ""},
        {"/usr/a.b\\c", 0, "/usr/", "a", "b\\c"},
    };
    for (const row& t : rows)
        check(t, posix);
}

// 表 is 95 5C and 紙 8E 86 in Shift-JIS.
TEST(SplitPath, LeadByteTakesItsTrailByte)
{
    const row on_932[] = {
        {"\x95\x5C" "abc", 0, "", "\x95\x5C" "abc", ""},
        {"\x95\x5C\x8E\x86.bin", 0, "", "\x95\x5C\x8E\x86", "bin"},
        {"sub\\\x95\x5C\x8E\x86.bin", 0, "sub\\", "\x95\x5C\x8E\x86", "bin"},
        {"C:\x95\x5C.txt", 0, "C:", "\x95\x5C", "txt"},
        {"a.\x81.b", 0, "", "a", "\x81.b"},   // a trail 2E is not a dot
        {"a\x95", 0, "", "a\x95", ""},          // a lead byte at the end stands alone
    };
    for (const row& t : on_932)
        check(t, win_932);

    // Under a single-byte code page the bytes are scanned one by one.
    const row on_1252[] = {
        {"\x95\x5C" "abc", 0, "\x95\x5C", "abc", ""},
        {"sub\\\x95\x5C\x8E\x86.bin", 0, "sub\\\x95\x5C", "\x8E\x86", "bin"},
    };
    for (const row& t : on_1252)
        check(t, win_1252);
}

TEST(SplitPath, NullPathIsABadArgument)
{
    char dir[PATH_BUF] = "Z";
    EXPECT_EQ(split_path(nullptr, dir, nullptr, nullptr, &posix), ERR_BAD_ARG);
    EXPECT_EQ(get_fname(nullptr, dir, nullptr, nullptr), ERR_BAD_ARG);
    EXPECT_STREQ(dir, "Z");
}

// Every path splits, and its pieces give it back, under each set of rules:
// also the packer's naming, which cuts where split_path cuts (split_last).
TEST(SplitPath, PiecesPutBackTogetherGiveThePath)
{
    const char* paths[] = {
        "a.b.c",      "dir\\x.y",  "d.x\\f",     "x\\.",     "C:f.b",     "a/b.c",
        "a.txt",      "x.tar.gz",  "data",       ".cfg",     "a.",        "d.x/f",
        "d/e.f/g.h",  "/abs/a.b",  "dir/",       "a\\b.c",   "C:a.txt",   "C:\\d\\a",
        "c:",         "1:a.b",     "\x95\x5c.bin", "d\\\x95\x5c", "\x95.x",   "..",
        "a.b.c.d.e",  "x/.y",      "",
    };
    for (const path_rules* rules : {&win_932, &win_1252, &posix}) {
        for (const char* p : paths) {
            SCOPED_TRACE(std::string("path \"") + p + "\" seps " + rules->seps +
                         (rules->is_lead ? " dbcs" : ""));
            char dir[PATH_BUF], name[NAME_BUF], ext[EXT_BUF];
            ASSERT_EQ(split_path(p, dir, name, ext, rules), 0);
            std::string back = std::string(dir) + name;
            if (strlen(p) > back.size())
                back += std::string(".") + ext;
            EXPECT_EQ(back, p);
        }
    }
}

TEST(CheckExt, AcceptsPrintableBytesExceptTheNineReserved)
{
    int passed = 0;
    for (int c = 1; c < 256; c++) {
        char s[2] = {char(c), '\0'};
        bool ok = check_ext(s, 4) == 0;
        passed += ok;
        bool reserved = strchr("\"\\?*<>|:/", c) != nullptr;
        EXPECT_EQ(ok, c >= 0x20 && c <= 0x7E && !reserved) << "byte " << c;
    }
    EXPECT_EQ(passed, 86);
}

TEST(CheckExt, NeedsANulWithinCount)
{
    EXPECT_EQ(check_ext("txt", 4), 0);
    EXPECT_EQ(check_ext("tx", 4), 0);
    EXPECT_EQ(check_ext("a b", 4), 0);
    EXPECT_EQ(check_ext("", 4), -1);
    EXPECT_EQ(check_ext("txt", 0), -1);
    EXPECT_EQ(check_ext("t*t", 4), -1);
    EXPECT_EQ(check_ext("\x95\x5C", 4), -1);
    EXPECT_EQ(check_ext(nullptr, 4), ERR_BAD_ARG);

    // count bytes without a NUL: rejected, and nothing past them is read
    // (the block holds exactly three bytes).
    char* s = new char[3]{'a', 'b', 'c'};
    EXPECT_EQ(check_ext(s, 3), -1);
    delete[] s;
}

}  // namespace
