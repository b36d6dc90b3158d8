/*
 * Runs decode_qvz on small containers written to disk and checks its result, what it prints and
 * which files it leaves. Each test writes its input under a relative name, calls it through
 * decode(), then reads the output back or looks for its absence. Failures come in two kinds:
 * ST_REPORTED, where the text has already been printed and is compared with message(), and plain
 * ERR_ codes, which print nothing where the output is checked. The listing() checks count on a
 * current directory that is empty when the test starts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/errormes.h"
#include "common/status.h"
#include "files/entry.h"
#include "fixture_enc.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

const bytes hello = {'h', 'e', 'l', 'l', 'o'};
// run of 5 bytes "hello", skip 0, end
const bytes hello_stream = {0x03, 0x05, 'h', 'e', 'l', 'l', 'o', 0x00, 0x00};

struct call_result {
    int32_t result;
    std::string out;   // what it printed
    std::string dir;   // the prefix buffer afterwards
};

// Calls decode_qvz with a writable copy of the prefix and captures stdout around it. The buffer is
// filled with 'Z' first, so past the prefix's own terminator there is no zero byte that a missing
// one could hide behind. The prefix must fit in PATH_BUF with its terminator, as strcpy does not
// check.
call_result decode(const char* prefix, const std::string& name)
{
    char dir[PATH_BUF];
    memset(dir, 'Z', sizeof dir);
    strcpy(dir, prefix);
    testing::internal::CaptureStdout();
    int32_t r = decode_qvz(dir, name.c_str());
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    return {r, out, dir};
}

// The expected text comes from errormes itself, so the tests pin down which code and label were
// reported, not the wording. A null label is passed for the name that is too long.
std::string message(int32_t code, const char* label)
{
    testing::internal::CaptureStdout();
    errormes(code, label);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

class DecodeQvz : public scratch_dir {};

struct naming {
    const char* entry;
    // Four raw header bytes, not a C string: a row may fill all four and have no terminator.
    char ext[4];
    std::string output;
};

TEST_F(DecodeQvz, NamesTheOutputAfterTheEntryAndTheHeader)
{
    // The entry loses what follows its last dot, and the header's extension takes its place. That
    // extension ends at the first zero byte or after three characters, so {'a','b','c','d'} gives
    // "abc" and {'c',0,'x','y'} gives "c". An empty one, or one with '*' or the bytes 0x95 0x5C
    // (the second is a backslash in ASCII), becomes "dec"; a space inside is kept.
    const naming rows[] = {
        {"a.bin", {'t', 'x', 't', 0}, "a.txt"},
        {"x.tar.bin", {'t', 'x', 't', 0}, "x.tar.txt"},
        {"data", {'t', 'x', 't', 0}, "data.txt"},
        {".cfg", {'t', 'x', 't', 0}, ".txt"},
        {"a.bin", {'t', 'x', 0, 0}, "a.tx"},
        {"a.bin", {'a', 'b', 'c', 'd'}, "a.abc"},
        {"a.bin", {'c', 0, 'x', 'y'}, "a.c"},
        {"a.bin", {0, 'x', 'y', 'z'}, "a.dec"},
        {"a.bin", {'t', '*', 't', 0}, "a.dec"},
        {"a.bin", {'\x95', '\x5C', 0, 0}, "a.dec"},
        {"a.bin", {'a', ' ', 'b', 0}, "a.a b"},
        {"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn.bin",
         {'t', 'x', 't', 0},
         "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn.txt"},
    };
    for (const naming& t : rows) {
        SCOPED_TRACE(t.entry);
        write_file(t.entry, container(t.ext, hello_stream, 5));
        call_result r = decode("", t.entry);
        EXPECT_EQ(r.result, ST_OK);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(t.output), hello);
        // Several rows in a row produce "a.dec", so a file left behind would let the next row pass
        // without writing anything.
        fs::remove(t.output);
        fs::remove(t.entry);
    }
}

TEST_F(DecodeQvz, ReadsFromThePrefixAndWritesHere)
{
    fs::create_directory("sub");
    write_file("sub/a.bin", container("txt", hello_stream, 5));
    call_result r = decode("sub/", "a.bin");
    EXPECT_EQ(r.result, ST_OK);
    EXPECT_EQ(read_file("a.txt"), hello);
    EXPECT_FALSE(fs::exists("sub/a.txt"));
}

TEST_F(DecodeQvz, RejectsBadHeadersNamingTheEntry)
{
    bytes good = container("txt", hello_stream, 5);
    std::vector<bytes> bad;
    // Every length from 0 to 15 cuts into the 16-byte header.
    for (size_t n = 0; n < 16; n++)
        bad.push_back(bytes(good.begin(), good.begin() + long(n)));
    bytes magic = good;
    magic[3] = 0x03;
    bad.push_back(magic);
    // One above 1 GiB, then two values that would be negative as signed 32-bit numbers and so slip
    // under a signed upper limit. Each is tried as the packed size and as the output size.
    for (uint32_t size : {0x40000001u, 0x80000000u, 0xFFFFFFFFu}) {
        bad.push_back(container("txt", size, 5, hello_stream));
        bad.push_back(container("txt", uint32_t(hello_stream.size()), size, hello_stream));
    }
    // The traced index tells the case: 0 to 15 are the short headers, 16 the changed magic, and
    // from 17 to 22 the odd ones have a bad packed size and the even ones a bad output size.
    for (size_t k = 0; k < bad.size(); k++) {
        SCOPED_TRACE(k);
        write_file("a.bin", bad[k]);
        call_result r = decode("", "a.bin");
        EXPECT_EQ(r.result, ST_REPORTED);
        EXPECT_EQ(r.out, message(ERR_BAD_FILE, "a.bin"));
        EXPECT_EQ(listing(), std::vector<std::string>{"a.bin"});
    }
}

TEST_F(DecodeQvz, SizesOfExactly1GiBPassTheHeaderCheck)
{
    // The file holds far less than packed_size says: the decoder gets what
    // was read, and here that is the whole stream.
    write_file("a.bin", container("txt", QVZ_MAX_SIZE, 5, hello_stream));
    call_result r = decode("", "a.bin");
    EXPECT_EQ(r.result, ST_OK);
    EXPECT_EQ(read_file("a.txt"), hello);

    // The header passes here too, but the stream ends after 5 bytes with the output far from full.
    // The failure is therefore the decoder's, and the message carries its label, not the entry's
    // name.
    write_file("b.bin", container("txt", uint32_t(hello_stream.size()), QVZ_MAX_SIZE, hello_stream));
    r = decode("", "b.bin");
    EXPECT_EQ(r.result, ST_REPORTED);
    EXPECT_EQ(r.out, message(ERR_OVERRUN, "dec_qvzlz"));
    EXPECT_FALSE(fs::exists("b.txt"));
}

// A zero size passes the header check, unlike one that is too large, and comes back as ERR_NO_MEM
// with nothing printed and no output created.
TEST_F(DecodeQvz, ZeroSizesAreAllocationFailures)
{
    write_file("a.bin", container("txt", 0, 5, hello_stream));
    write_file("b.bin", container("txt", uint32_t(hello_stream.size()), 0, hello_stream));
    for (const char* name : {"a.bin", "b.bin"}) {
        call_result r = decode("", name);
        EXPECT_EQ(r.result, ERR_NO_MEM);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.bin", "b.bin"}));
}

TEST_F(DecodeQvz, IgnoresBytesAfterTheStream)
{
    // The header is built before the three bytes are added, so its sizes do not count them.
    bytes c = container("txt", hello_stream, 5);
    c.insert(c.end(), {0xFF, 0xFF, 0xFF});
    write_file("a.bin", c);
    EXPECT_EQ(decode("", "a.bin").result, ST_OK);
    EXPECT_EQ(read_file("a.txt"), hello);
}

TEST_F(DecodeQvz, DecoderFailureLeavesNoOutputAndKeepsAnOldOne)
{
    // reference before the start of the output
    write_file("a.bin", container("txt", {0x02, 0x00, 0x00, 0x00}, 4));
    // An old file stands where the output would go. It survives only if the output is not opened
    // for writing until decoding has succeeded.
    write_file("a.txt", {'o', 'l', 'd'});
    call_result r = decode("", "a.bin");
    EXPECT_EQ(r.result, ST_REPORTED);
    EXPECT_EQ(r.out, message(ERR_BAD_REF, "dec_qvzlz"));
    EXPECT_EQ(read_file("a.txt"), (bytes{'o', 'l', 'd'}));

    // stream cut short
    bytes cut(hello_stream.begin(), hello_stream.end() - 1);
    write_file("b.bin", container("txt", cut, 5));
    r = decode("", "b.bin");
    EXPECT_EQ(r.out, message(ERR_OVERRUN, "dec_qvzlz"));
    EXPECT_FALSE(fs::exists("b.txt"));
}

TEST_F(DecodeQvz, PrefixPlusNameMustStayUnder256Bytes)
{
    std::string prefix(250, 'd');
    prefix += '/';
    // 251 + 4 = 255: passes the length test, then cannot be opened
    call_result r = decode(prefix.c_str(), "abcd");
    EXPECT_EQ(r.result, ERR_READ);

    // 251 + 5 = 256 reaches the limit, so this fails on length, not on opening. The caller's
    // prefix must come back unchanged.
    r = decode(prefix.c_str(), "abcde");
    EXPECT_EQ(r.result, ERR_PATH_LONG);
    EXPECT_EQ(r.dir, prefix);
    EXPECT_EQ(r.out, "");
}

TEST_F(DecodeQvz, LongBaseNameFailsBeforeTheSourceIsOpened)
{
    // 64 characters before the extension are too many although the whole path is far below 256.
    // Unlike ERR_PATH_LONG, this error is printed by decode_qvz itself.
    std::string name = std::string(64, 'n') + ".bin";
    write_file(name, container("txt", hello_stream, 5));
    call_result r = decode("", name);
    EXPECT_EQ(r.result, ST_REPORTED);
    EXPECT_EQ(r.out, message(ERR_NAME_LONG, nullptr));
    EXPECT_EQ(r.dir, "");
    EXPECT_EQ(listing(), std::vector<std::string>{name});
}

TEST_F(DecodeQvz, DirectoriesCannotBeRead)
{
    fs::create_directory("sub.bin");
    // On POSIX systems a directory may open for reading and fail only at the read, so a successful
    // open proves nothing. "." and ".." also have no base name before their last dot to speak of.
    for (const char* name : {"sub.bin", ".", ".."}) {
        call_result r = decode("", name);
        EXPECT_EQ(r.result, ERR_READ) << name;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(DecodeQvz, OutputNameTakenByADirectoryFailsToWrite)
{
    write_file("a.bin", container("txt", hello_stream, 5));
    fs::create_directory("a.txt");
    // Decoding succeeds and only creating the output fails; the directory in its place must be
    // left standing.
    call_result r = decode("", "a.bin");
    EXPECT_EQ(r.result, ERR_WRITE);
    EXPECT_TRUE(fs::is_directory("a.txt"));
}

TEST_F(DecodeQvz, SourceMayBeReplacedByItsOwnOutput)
{
    // Extension "txt" on entry "a.txt" names the source itself as the output. This works only if
    // the source has been read in full before the output is opened.
    write_file("a.txt", container("txt", hello_stream, 5));
    EXPECT_EQ(decode("", "a.txt").result, ST_OK);
    EXPECT_EQ(read_file("a.txt"), hello);
}

TEST_F(DecodeQvz, RestoresFixtureContainers)
{
    bytes data;
    for (int k = 0; k < 20000; k++) {
        // The recurring k % 97 and the fixed words give the encoder repeats to find, while the
        // rising k keeps lines distinct. The total is about 327,000 bytes.
        std::string line = "line " + std::to_string(k % 97) + " of " + std::to_string(k) + "\n";
        data.insert(data.end(), line.begin(), line.end());
    }
    write_file("big.qvz", fixture_container("log", data.data(), data.size()));
    EXPECT_EQ(decode("", "big.qvz").result, ST_OK);
    EXPECT_EQ(read_file("big.log"), data);
}

// Both buffers above the size that the platform maps apart in huge pages,
// neither a whole number of pages; the output goes out in several pieces.
TEST_F(DecodeQvz, RestoresBuffersOfSeveralMiB)
{
    bytes data(9 * 1048576 + 123);
    uint32_t seed = 7;
    for (size_t k = 0; k < data.size(); k++) {
        // A fixed seed makes the data the same on every run. The top byte is taken because the low
        // bits of such a generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        // In each 4096 bytes the first 3000 are noise and the other 1096 count upwards, repeating
        // every 256. The noise alone comes to about 6.6 MiB, which keeps the packed size above the
        // 4 MiB asserted below.
        data[k] = k % 4096 < 3000 ? uint8_t(seed >> 24) : uint8_t(k);
    }
    bytes c = fixture_container("bin", data.data(), data.size());
    ASSERT_GT(c.size(), 4u * 1048576);
    write_file("big.qvz", c);
    EXPECT_EQ(decode("", "big.qvz").result, ST_OK);
    EXPECT_TRUE(read_file("big.bin") == data);

    // cut short: the decoder fails and no output is written
    c.resize(c.size() - 1000);
    write_file("cut.qvz", c);
    call_result r = decode("", "cut.qvz");
    EXPECT_EQ(r.result, ST_REPORTED);
    EXPECT_EQ(r.out, message(ERR_OVERRUN, "dec_qvzlz"));
    EXPECT_FALSE(fs::exists("cut.bin"));
}

}  // namespace
