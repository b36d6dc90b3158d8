// The platform layer's own rules: which names are DOS devices, and the
// temporary files that outputs go through.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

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
    fputs("new", t.f);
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
        fputs("new", t.f);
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

}  // namespace
