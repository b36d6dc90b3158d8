// The packer: naming, the extension rules, the size limits, the packing
// run as it ships (containers that the unpacker restores, the stream
// limit, what refuses a FILE), the atomic write and the unpacker's view in
// -t.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/status.h"
#include "codec/dec_qvzlz.h"
#include "codec/enc_verify.h"
#include "files/entry.h"
#include "packer/pack.h"
#include "packer/packrun.h"
#include "packer/restore.h"
#include "packer/tree.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {


TEST(SplitLast, TakesPathsBeyondTheUnpackersLimit)
{
    std::string p = std::string(300, 'd') + "/" + std::string(70, 'n') + ".text";
    size_t name_at, dot;
    split_last(p.c_str(), &posix, &name_at, &dot);
    EXPECT_EQ(name_at, 301u);
    EXPECT_EQ(dot, 371u);
}

struct name_row {
    const path_rules* rules;
    const char* file;
    const char* out;
};

TEST(PackOutName, ReplacesTheExtensionBesideTheFile)
{
    const name_row rows[] = {
        {&posix, "x.tar.gz", "x.tar.qvz"},
        {&posix, "data", "data.qvz"},
        {&posix, "a.txt", "a.qvz"},
        {&posix, "a.qvz", "a.qvz"},            // refused later, by pack_file
        {&posix, ".cfg", ".qvz"},              // the unpacker gives back .cfg
        {&posix, "a.", "a.qvz"},
        {&posix, "d.x/f", "d.x/f.qvz"},        // a dot in a directory is not one
        {&posix, "d/e\\f.txt", "d/e\\f.qvz"},
        {&win_1252, "d\\e.f\\g", "d\\e.f\\g.qvz"},
        {&win_1252, "C:a.txt", "C:a.qvz"},
        {&win_1252, "d/e\\x.y.z", "d/e\\x.y.qvz"},
        {&win_932, "\x95\x5c.txt", "\x95\x5c.qvz"},
        {&win_932, "\x95.x", "\x95.x.qvz"},    // 95 2E is one character
        {&win_1252, "\x95.x", "\x95.qvz"},
    };
    for (const name_row& t : rows) {
        SCOPED_TRACE(t.file);
        char out[PACK_PATH_BUF];
        ASSERT_EQ(pack_out_name(t.file, nullptr, t.rules, out, sizeof out), ST_OK);
        EXPECT_STREQ(out, t.out);
    }
}

TEST(PackOutName, RefusesANameThatDoesNotFitAndWritesNothing)
{
    // "ab.c" -> "ab.qvz": 6 bytes and the NUL.
    char out[8];
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(pack_out_name("ab.c", nullptr, &posix, out, 6), PK_PATH_LONG);
    EXPECT_EQ(out[0], 'Z');
    EXPECT_EQ(pack_out_name("ab.c", nullptr, &posix, out, 7), ST_OK);
    EXPECT_STREQ(out, "ab.qvz");

    std::string deep = std::string(600, 'd') + "/a.txt";
    char big[PACK_PATH_BUF];
    ASSERT_EQ(pack_out_name(deep.c_str(), nullptr, &posix, big, sizeof big), ST_OK);
    EXPECT_EQ(std::string(big), std::string(600, 'd') + "/a.qvz");
}

struct ext_row {
    const char* file;
    const char* ext_opt;
    int32_t result;
    const char* ext;   // the 3 bytes stored, NUL-padded
    bool none;         // FILE has no extension
};

TEST(PackExt, StoresWhatTheUnpackerAcceptsElseSaysWhy)
{
    const ext_row rows[] = {
        {"a.txt", nullptr, ST_OK, "txt", false},
        {"a.c", nullptr, ST_OK, "c", false},
        {"x.tar.gz", nullptr, ST_OK, "gz", false},
        {"a.t b", nullptr, ST_OK, "t b", false},         // the space is accepted
        {"a.jpeg", nullptr, PK_EXT_LONG, "", false},
        {"a.tar.gz2", nullptr, ST_OK, "gz2", false},
        {"a.gz.tar4", nullptr, PK_EXT_LONG, "", false},
        {"a." "0123456789abcdef", nullptr, PK_EXT_LONG, "", false},   // beyond split_path's 15
        {"a.t*t", nullptr, PK_EXT_BAD, "", false},
        {"a.\xc3\xa9", nullptr, PK_EXT_BAD, "", false},  // UTF-8 bytes are above 0x7E
        {"a.\t", nullptr, PK_EXT_BAD, "", false},
        {"data", nullptr, ST_OK, "", true},
        {"a.", nullptr, ST_OK, "", true},
        {"d.x/data", nullptr, ST_OK, "", true},
        {"a.jpeg", "jpg", ST_OK, "jpg", false},          // -e wins over FILE's
        {"data", "bin", ST_OK, "bin", false},
    };
    for (const ext_row& t : rows) {
        SCOPED_TRACE(t.file);
        char ext[4];
        memset(ext, 'Z', sizeof ext);
        bool none = !t.none;
        EXPECT_EQ(pack_ext(t.file, t.ext_opt, &posix, ext, &none), t.result);
        char want[4] = {};
        memcpy(want, t.ext, strlen(t.ext));
        EXPECT_EQ(memcmp(ext, want, 4), 0);
        if (t.result == ST_OK) {
            EXPECT_EQ(none, t.none);
        }
    }
}

TEST(PackCheckName, RefusesWhatTheUnpackerStopsAtWithItsMinus102)
{
    std::string n63(63, 'n'), n64(64, 'n');
    struct row {
        std::string name;
        int32_t result;
    } rows[] = {
        {n63 + ".qvz", ST_OK},
        {n64 + ".qvz", PK_NAME_LONG},
        {n63 + ".x" + std::string(40, 'e'), ST_OK},   // its extension has no limit
        {std::string(400, 'd') + "/" + n63 + ".qvz", ST_OK},   // nor its directory
        {std::string(400, 'd') + "/" + n64 + ".qvz", PK_NAME_LONG},
        {"d" + n64 + "/a.qvz", ST_OK},
    };
    for (const row& t : rows) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(pack_check_name(t.name.c_str(), &posix), t.result);
    }
}

class PackOpen : public scratch_dir {};

// Sizes from 1 to QVZ_MAX_SIZE bytes are packed; the size is told before
// a byte is read (a sparse file holds the large ones).
TEST_F(PackOpen, TakesOneByteToTheLimit)
{
    struct row {
        const char* name;
        uint64_t size;
        int32_t result;
    } rows[] = {
        {"one", 1, ST_OK},
        {"max", QVZ_MAX_SIZE, ST_OK},
        {"over", uint64_t(QVZ_MAX_SIZE) + 1, PK_TOO_LARGE},
        {"wrap", (uint64_t(1) << 32) + 5, PK_TOO_LARGE},   // not cut to a small size
    };
    for (const row& t : rows) {
        SCOPED_TRACE(t.name);
        write_file(t.name, {'x'});
        fs::resize_file(t.name, t.size);
        FILE* f = nullptr;
        plat_stat st;
        int err = 0;
        ASSERT_EQ(pack_open(t.name, false, nullptr, &f, &st, &err), t.result);
        if (f)
            fclose(f);
        fs::remove(t.name);
    }
}

bytes sample(size_t n)
{
    bytes v(n);
    uint32_t seed = 5;
    for (size_t k = 0; k < n; k++) {
        seed = seed * 1664525u + 1013904223u;
        v[k] = k % 7 < 4 ? uint8_t('a' + k % 13) : uint8_t(seed >> 24);
    }
    return v;
}

struct progress_log {
    std::vector<uint64_t> done;
    uint64_t total = 0;
};

void log_progress(void* ctx, const char*, uint64_t done, uint64_t total)
{
    progress_log* p = static_cast<progress_log*>(ctx);
    p->done.push_back(done);
    p->total = total;
}

struct outcome {
    int32_t st;
    pack_info info;
};

void keep_outcome(void* ctx, int k, int32_t st, const pack_info* info)
{
    static_cast<std::vector<outcome>*>(ctx)->at(size_t(k)) = {st, *info};
}

// The packing run as qvz runs it, on the given FILEs: each one's result.
// With held, the first FILE's bytes are those, already in memory.
std::vector<outcome> pack(std::vector<std::string> files, int level = 6,
                          uint64_t max_stream = 0, progress_log* log = nullptr,
                          unsigned threads = 3, const bytes* held = nullptr,
                          const char* out = nullptr, FILE* to = nullptr)
{
    std::vector<char*> argv;
    for (std::string& f : files)
        argv.push_back(&f[0]);
    pack_run_job rj = {};
    rj.job = {out, nullptr, nullptr, to, false, level};
    rj.threads = threads;
    rj.max_stream = max_stream;
    if (held) {
        rj.held_file = argv[0];
        rj.held = held->data();
        rj.held_len = held->size();
    }
    if (log) {
        rj.progress = log_progress;
        rj.ctx = log;
    }
    std::vector<outcome> got(files.size(), outcome{1, {}});
    EXPECT_EQ(pack_run(argv.data(), int(argv.size()), &rj, keep_outcome, &got), ST_OK);
    return got;
}

class PackRun : public scratch_dir {};

// The container goes through the unpacker itself; the progress ends with
// done == total, never beyond it, never going back.
TEST_F(PackRun, UnpackerRestoresTheInput)
{
    bytes data = sample(5 * (size_t(2) << 20) + 300000);   // six segments
    write_file("in.dat", data);
    progress_log log;
    std::vector<outcome> got = pack({"in.dat"}, 6, 0, &log);
    ASSERT_EQ(got[0].st, ST_OK);
    bytes c = read_file("in.qvz");
    EXPECT_EQ(memcmp(c.data(), "QVZ\x02" "dat\0", 8), 0);
    qvz_header h;
    ASSERT_EQ(parse_header(c.data(), &h), ST_OK);
    EXPECT_EQ(h.packed_size, c.size() - QVZ_HEADER_SIZE);
    EXPECT_EQ(h.unpacked_size, data.size());
    EXPECT_EQ(got[0].info.out_size, c.size());

    fs::remove("in.dat");
    char dir[PATH_BUF] = "";
    testing::internal::CaptureStdout();
    int32_t r = decode_qvz(dir, "in.qvz");
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(r, ST_OK);
    EXPECT_TRUE(read_file("in.dat") == data);

    ASSERT_FALSE(log.done.empty());
    EXPECT_EQ(log.total, data.size());
    EXPECT_EQ(log.done.back(), data.size());
    for (size_t k = 1; k < log.done.size(); k++) {
        EXPECT_LE(log.done[k - 1], log.done[k]);
        EXPECT_LE(log.done[k - 1], data.size());
    }
}

// The library's qvz_pack makes the same container, byte for byte.
TEST_F(PackRun, MakesTheLibrarysContainer)
{
    bytes data = sample(3 * (size_t(2) << 20) + 12345);
    write_file("in.dat", data);
    for (int level : {1, 6, 9}) {
        SCOPED_TRACE(level);
        ASSERT_EQ(pack({"in.dat"}, level)[0].st, ST_OK);
        bytes lib(qvz_pack_bound(data.size()));
        size_t len = 0;
        ASSERT_EQ(qvz_pack(data.data(), data.size(), "dat", level, lib.data(), lib.size(), &len),
                  QVZ_OK);
        lib.resize(len);
        EXPECT_TRUE(read_file("in.qvz") == lib);
        fs::remove("in.qvz");
    }
}

TEST_F(PackRun, AStreamOneByteOverTheLimitIsRefused)
{
    write_file("a.bin", sample(5000));
    ASSERT_EQ(pack({"a.bin"}, 9)[0].st, ST_OK);
    uint64_t stream = fs::file_size("a.qvz") - QVZ_HEADER_SIZE;
    fs::remove("a.qvz");
    ASSERT_EQ(pack({"a.bin"}, 9, stream)[0].st, ST_OK);
    fs::remove("a.qvz");
    EXPECT_EQ(pack({"a.bin"}, 9, stream - 1)[0].st, PK_STREAM_LARGE);
    EXPECT_EQ(listing(), std::vector<std::string>{"a.bin"});
}

TEST_F(PackRun, RefusesWhatCannotBePacked)
{
    write_file("empty", {});
    write_file("one", {'x'});
    fs::create_directory("dir");
    std::vector<outcome> got = pack({"one", "empty", "dir", "missing"});
    EXPECT_EQ(got[0].st, ST_OK);
    EXPECT_EQ(got[1].st, PK_EMPTY);
    EXPECT_EQ(got[2].st, PK_IS_DIR);
    EXPECT_EQ(got[3].st, PK_OPEN);
    EXPECT_EQ(got[3].info.err, ENOENT);
    std::vector<std::string> want = {"dir", "empty", "one", "one.qvz"};
    EXPECT_EQ(listing(), want);
}

// Bytes held in memory (standard input) make the container that the same
// bytes in a file without extension make, on any number of threads, to a
// named container or to a stream; no byte of them is none at all.
TEST_F(PackRun, HeldInputPacksAsTheSameBytesInAFile)
{
    bytes data = sample(3 * (size_t(2) << 20) + 777);
    write_file("data", data);
    ASSERT_EQ(pack({"data"}, 6)[0].st, ST_OK);
    bytes want = read_file("data.qvz");
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        std::vector<outcome> got = pack({"-"}, 6, 0, nullptr, threads, &data, "in.qvz");
        ASSERT_EQ(got[0].st, ST_OK);
        EXPECT_TRUE(got[0].info.no_ext);
        EXPECT_TRUE(read_file("in.qvz") == want);
        fs::remove("in.qvz");
        FILE* to = fopen("to.qvz", "wb");
        ASSERT_NE(to, nullptr);
        EXPECT_EQ(pack({"-"}, 6, 0, nullptr, threads, &data, nullptr, to)[0].st, ST_OK);
        fclose(to);
        EXPECT_TRUE(read_file("to.qvz") == want);
    }
    bytes none;
    EXPECT_EQ(pack({"-"}, 6, 0, nullptr, 2, &none, "e.qvz")[0].st, PK_EMPTY);
    EXPECT_FALSE(fs::exists("e.qvz"));
    EXPECT_FALSE(fs::exists("-.qvz"));
}

class ReadWhole : public scratch_dir {};

// A regular file tells its size: what is left of it from where it is read
// decides, and one too large is refused before a byte is read.
TEST_F(ReadWhole, ARegularFileIsTakenByWhatIsLeftOfIt)
{
    write_file("f", sample(3000));
    for (long skip : {0L, 1000L}) {
        SCOPED_TRACE(skip);
        FILE* f = fopen("f", "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseek(f, skip, SEEK_SET), 0);
        uint8_t* data = nullptr;
        size_t len = 7, cap = 0;
        int err = 0;
        EXPECT_EQ(read_whole(f, 2000, &data, &len, &cap, &err),
                  skip ? ST_OK : int32_t(PK_TOO_LARGE));
        EXPECT_EQ(ftell(f), skip ? 3000 : 0);   // read to the end, or refused unread
        if (skip) {
            bytes all = sample(3000);
            ASSERT_EQ(len, 2000u);
            EXPECT_EQ(cap, 2001u);   // one buffer of what is left
            EXPECT_EQ(memcmp(data, all.data() + skip, len), 0);
        } else {
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(len, 0u);
        }
        plat_big_free(data, cap);
        fclose(f);
    }
}

#if !defined(_WIN32)
// A pipe says nothing of its size: read in growing pieces up to the limit
// and one byte more, never further.
TEST_F(ReadWhole, APipeIsReadUpToTheLimitAndOneByteMore)
{
    struct row {
        size_t n, limit;
        int32_t result;
    } rows[] = {
        {0, 100, ST_OK},
        {1000, 1000, ST_OK},
        {1001, 1000, PK_TOO_LARGE},
        {5000000, 5000000, ST_OK},          // several pieces, the last one cut
        {(size_t(1) << 21) + 1, size_t(1) << 21, PK_TOO_LARGE},
        {3 << 20, 1 << 30, ST_OK},          // pieces of 1, 2 and 4 MiB
    };
    for (const row& t : rows) {
        SCOPED_TRACE(t.n);
        // "abcdefgh\n" over and over
        std::string cmd = "yes abcdefgh | head -c " + std::to_string(t.n);
        FILE* f = popen(cmd.c_str(), "r");
        ASSERT_NE(f, nullptr);
        uint8_t* data = nullptr;
        size_t len = 0, cap = 0;
        int err = 0;
        EXPECT_EQ(read_whole(f, t.limit, &data, &len, &cap, &err), t.result);
        if (t.result == ST_OK) {
            ASSERT_EQ(len, t.n);
            EXPECT_GT(cap, len);
            EXPECT_LE(cap, t.limit + 1);
            for (size_t k = 0; k < len; k++)
                if (data[k] != "abcdefgh\n"[k % 9])
                    FAIL() << "byte " << k;
        } else {
            EXPECT_EQ(data, nullptr);
            // Not one byte past the limit's first was taken from the pipe.
            size_t rest = 0;
            uint8_t buf[4096];
            for (size_t got; (got = fread(buf, 1, sizeof buf, f)) > 0;)
                rest += got;
            EXPECT_EQ(rest, t.n - t.limit - 1);
        }
        plat_big_free(data, cap);
        pclose(f);
    }
}
#endif

class TreeCheck : public scratch_dir {};

// -r takes every file of the tree in byte order of the paths, and names
// each one that would not come back under its own name; a FILE left as it
// is takes no container name from another.
TEST_F(TreeCheck, EveryFileThatWouldNotComeBackIsNamed)
{
    const char sep = plat_path_rules()->seps[0];
    auto in = [sep](std::string p) {
        for (char& c : p)
            if (c == '/')
                c = sep;
        return "t" + std::string(1, sep) + p;
    };
    struct row {
        std::string path;
        size_t size;
        int32_t why;
        const char* restored;
        std::string by;   // with PK_CLAIMED
    } rows[] = {
        {"a.txt", 10, ST_OK, "a.txt", ""},
        {"b.c", 10, ST_OK, "b.c", ""},
        {"c.qvz", 10, PK_NOT_CONTAINER, "c.qvz", ""},   // its container's name, not one
        {"d.qvz", 0, TREE_CONTAINER, "", ""},          // a container: left out unnamed
        {"data", 10, PK_NO_EXT, "data.dec", ""},
        {"e.txt", 0, PK_EMPTY, "e.txt", ""},
        {std::string(64, 'n') + ".txt", 10, PK_NAME_LONG, "", ""},
        {"p.jpeg", 10, PK_EXT_LONG, "p.dec", ""},
        {"s/x.c", 10, ST_OK, "x.c", ""},          // x does not take x.qvz
        {"s/x", 10, PK_NO_EXT, "x.dec", ""},
        {"s/y.h", 10, ST_OK, "y.h", ""},
        {"s/y.tcc", 10, PK_CLAIMED, "y.tcc", "s/y.h"},
        {"s/y.txt", 10, PK_CLAIMED, "y.txt", "s/y.h"},
        {"u/y.txt", 10, ST_OK, "y.txt", ""},      // another directory
    };
    for (const row& t : rows) {
        fs::create_directories(fs::path(in(t.path)).parent_path());
        const bytes x = {0x00, 'x', 0x00, 0x00};
        write_file(in(t.path), t.why == TREE_CONTAINER ? container("txt", x, 1) : bytes(t.size, 'x'));
    }
    tree_list list = {};
    tree_trouble trouble = {[](void*, const char* path, int32_t, int) { ADD_FAILURE() << path; },
                            nullptr};
    ASSERT_EQ(tree_add("t", &list, &trouble), ST_OK);
    pack_job job = {nullptr, nullptr, nullptr, nullptr, false, 6};
    ASSERT_EQ(tree_check(&list, &job), ST_OK);
    std::vector<std::string> want;
    for (const row& t : rows)
        want.push_back(in(t.path));
    std::sort(want.begin(), want.end());
    ASSERT_EQ(list.n, want.size());
    for (size_t k = 0; k < list.n; k++) {
        const tree_file* f = &list.v[k];
        SCOPED_TRACE(f->path);
        EXPECT_EQ(f->path, want[k]);
        for (const row& t : rows) {
            if (in(t.path) != f->path)
                continue;
            EXPECT_EQ(f->why, t.why);
            if (t.why != TREE_CONTAINER) {
                EXPECT_STREQ(f->restored, t.restored);
            }
            if (t.why == PK_CLAIMED) {
                EXPECT_EQ(list.v[f->by].path, in(t.by));
            }
        }
    }
    tree_free(&list);
}

// A FILE that is no directory is taken as it is, told nothing of; one that
// cannot be read is reported and left out.
TEST_F(TreeCheck, FilesNamedAndMissingOnes)
{
    write_file("one.txt", {'1'});
    tree_list list = {};
    std::vector<std::string> trouble_at;
    tree_trouble trouble = {[](void* ctx, const char* path, int32_t code, int err) {
                                EXPECT_EQ(code, PK_OPEN);
                                EXPECT_EQ(err, ENOENT);
                                static_cast<std::vector<std::string>*>(ctx)->push_back(path);
                            },
                            &trouble_at};
    EXPECT_EQ(tree_add("one.txt", &list, &trouble), ST_OK);
    EXPECT_EQ(tree_add("missing", &list, &trouble), 1);
    ASSERT_EQ(list.n, 1u);
    EXPECT_STREQ(list.v[0].path, "one.txt");
    EXPECT_FALSE(list.v[0].sized);
    EXPECT_EQ(trouble_at, std::vector<std::string>{"missing"});
    tree_free(&list);
}

// A whole stream, the one segment of itself, as the packer checks it.
static int32_t verify_whole(const bytes& stream, const bytes& data)
{
    bytes copy = stream;
    return verify_segment(copy.data(), copy.size(), data.data(), data.size(), 0, data.size(),
                          nullptr);
}

TEST(VerifyStream, AnyDifferenceIsAMismatch)
{
    const bytes data = {'h', 'e', 'l', 'l', 'o'};
    // run of 5 bytes, skip 0, end mark
    const bytes good = {0x03, 0x05, 'h', 'e', 'l', 'l', 'o', 0x00, 0x00};
    bytes wrong_byte = good;
    wrong_byte[4] = 'L';   // decodes without complaint, to other bytes
    const bytes cut(good.begin(), good.end() - 1);
    const bytes back_ref = {0x02, 0x00, 0x00, 0x00};   // before the output
    EXPECT_EQ(verify_whole(good, data), ST_OK);
    EXPECT_EQ(verify_whole(wrong_byte, data), QVZ_ERR_INTERNAL);
    EXPECT_EQ(verify_whole(cut, data), QVZ_ERR_INTERNAL);
    EXPECT_EQ(verify_whole(back_ref, data), QVZ_ERR_INTERNAL);
    // The right bytes, but the stream claims one more.
    const bytes six = {'h', 'e', 'l', 'l', 'o', '!'};
    EXPECT_EQ(verify_whole(good, six), QVZ_ERR_INTERNAL);
}

class AtomicWrite : public scratch_dir {};

const bytes old_data = {'o', 'l', 'd'};
const bytes new_data = {'n', 'e', 'w', '!'};

// What the packing run does with a complete container.
int32_t commit(pack_out* o, const char* path, const bytes& data, bool force, int* err)
{
    EXPECT_EQ(fwrite(data.data(), 1, data.size(), o->t.f), data.size());
    return out_finish(o, path, force, err);
}

TEST_F(AtomicWrite, CommitReplacesAndLeavesNoTemporaryFile)
{
    fs::create_directory("sub");
    write_file("sub/a.qvz", old_data);
    pack_out o;
    int err = 0;
    ASSERT_EQ(out_begin(&o, "sub/a.qvz", &posix, 0666, true, &err), ST_OK);
    // The temporary file is in the target's directory, so the rename stays
    // on one file system.
    EXPECT_EQ(std::string(o.t.path).rfind("sub/", 0), 0u) << o.t.path;
    EXPECT_TRUE(o.t.hidden || fs::exists(o.t.path));   // unnamed where it can be
    EXPECT_TRUE(read_file("sub/a.qvz") == old_data);
    ASSERT_EQ(commit(&o, "sub/a.qvz", new_data, true, &err), ST_OK);
    EXPECT_TRUE(read_file("sub/a.qvz") == new_data);
    EXPECT_EQ(listing(), std::vector<std::string>{"sub"});
    EXPECT_EQ(std::distance(fs::directory_iterator("sub"), fs::directory_iterator()), 1);
}

TEST_F(AtomicWrite, AbortLeavesTheExistingContainerAsItWas)
{
    write_file("a.qvz", old_data);
    pack_out o;
    int err = 0;
    ASSERT_EQ(out_begin(&o, "a.qvz", &posix, 0666, true, &err), ST_OK);
    fputs("partial", o.t.f);
    out_abort(&o);
    EXPECT_TRUE(read_file("a.qvz") == old_data);
    EXPECT_EQ(listing(), std::vector<std::string>{"a.qvz"});
}

TEST_F(AtomicWrite, FailedRenameRemovesTheTemporaryFile)
{
    // A directory holds the name: the rename fails after a complete write.
    fs::create_directory("a.qvz");
    write_file("a.qvz/keep", old_data);
    pack_out o;
    int err = 0;
    ASSERT_EQ(out_begin(&o, "a.qvz", &posix, 0666, true, &err), ST_OK);
    EXPECT_EQ(commit(&o, "a.qvz", new_data, true, &err), PK_RENAME);
    EXPECT_NE(err, 0);
    EXPECT_EQ(listing(), std::vector<std::string>{"a.qvz"});
    EXPECT_TRUE(read_file("a.qvz/keep") == old_data);
}

TEST_F(AtomicWrite, WithoutForceANameThatAppearedIsNotReplaced)
{
    pack_out o;
    int err = 0;
    ASSERT_EQ(out_begin(&o, "a.qvz", &posix, 0666, true, &err), ST_OK);
    write_file("a.qvz", old_data);   // appears while the stream is made
    EXPECT_EQ(commit(&o, "a.qvz", new_data, false, &err), PK_EXISTS);
    EXPECT_TRUE(read_file("a.qvz") == old_data);
    EXPECT_EQ(listing(), std::vector<std::string>{"a.qvz"});
}

TEST_F(AtomicWrite, MissingDirectoryFailsBeforeAnythingIsMade)
{
    pack_out o;
    int err = 0;
    EXPECT_EQ(out_begin(&o, "nodir/a.qvz", &posix, 0666, true, &err), PK_TEMP);
    EXPECT_EQ(err, ENOENT);
    EXPECT_TRUE(listing().empty());
}

TEST_F(AtomicWrite, TwoTemporaryFilesGetTwoNames)
{
    pack_out a, b;
    int err = 0;
    ASSERT_EQ(out_begin(&a, "x.qvz", &posix, 0666, true, &err), ST_OK);
    ASSERT_EQ(out_begin(&b, "x.qvz", &posix, 0666, true, &err), ST_OK);
    EXPECT_STRNE(a.t.path, b.t.path);
    out_abort(&b);
    out_abort(&a);
    EXPECT_TRUE(listing().empty());
}

class TestQvz : public scratch_dir {};

// -t gives the unpacker's reason for each broken container, and tells the
// bytes after the stream unless they are zeros; -l the file's size.
TEST_F(TestQvz, GivesTheUnpackersReason)
{
    const bytes hello = {0x03, 0x05, 'h', 'e', 'l', 'l', 'o', 0x00, 0x00};
    bytes bad_magic = container("txt", hello, 5);
    bad_magic[3] = 0x03;
    struct row {
        std::string name;
        bytes file;
        int32_t header;   // with decode off, as -l
        int32_t test;     // with decode on, as -t
        uint64_t after;   // what -t tells of the bytes after the stream
    } rows[] = {
        {"good.qvz", container("txt", hello, 5), ST_OK, ST_OK, 0},
        {"trailing.qvz", [&] {
             bytes c = container("txt", hello, 5);
             c.insert(c.end(), {0x00, 0xFF, 0x00});   // ignored, as by the unpacker
             return c;
         }(), ST_OK, ST_OK, 3},
        {"zeros.qvz", [&] {
             bytes c = container("txt", hello, 5);
             c.resize(c.size() + 40000);   // padding: nothing to tell
             return c;
         }(), ST_OK, ST_OK, 0},
        {"short.qvz", {'Q', 'V', 'Z', 2, 't'}, QVZ_ERR_SHORT, QVZ_ERR_SHORT, 0},
        {"magic.qvz", bad_magic, QVZ_ERR_MAGIC, QVZ_ERR_MAGIC, 0},
        {"size.qvz", container("txt", 9, 0x40000001, hello), QVZ_ERR_SIZE, QVZ_ERR_SIZE, 0},
        // Passes the header, and the stream ends long before 1 GiB.
        {"max.qvz", container("txt", 9, 0x40000000, hello), ST_OK, ERR_OVERRUN, 0},
        {"zero.qvz", container("txt", 0, 5, {}), ST_OK, PK_ZERO, 0},
        {"zero2.qvz", container("txt", bytes{0x00}, 0), ST_OK, PK_ZERO, 0},
        {"ref.qvz", container("txt", {0x02, 0x00, 0x00, 0x00}, 4), ST_OK, ERR_BAD_REF, 0},
        {"cut.qvz", container("txt", 9, 5, bytes(hello.begin(), hello.end() - 2)), ST_OK,
         ERR_OVERRUN, 0},
        {"big.qvz", container("txt", hello, 6), ST_OK, ERR_OVERRUN, 0},
        {std::string(64, 'n') + ".qvz", container("txt", hello, 5), ST_OK, PK_NAME_LONG, 0},
        // restored as "..", which no directory can take
        {".qvz", container(".\0\0", hello, 5), ST_OK, PK_NAME_BAD, 0},
    };
    fdec* u = fdec_new();
    ASSERT_NE(u, nullptr);
    for (const row& t : rows) {
        SCOPED_TRACE(t.name);
        write_file(t.name, t.file);
        test_info ti;
        EXPECT_EQ(test_qvz(u, t.name.c_str(), nullptr, false, &posix, &ti), t.header);
        if (t.header == ST_OK) {
            EXPECT_EQ(ti.size, t.file.size());
        }
        EXPECT_EQ(test_qvz(u, t.name.c_str(), nullptr, true, &posix, &ti), t.test);
        EXPECT_EQ(ti.after, t.after);
    }
    test_info ti;
    EXPECT_EQ(test_qvz(u, "missing.qvz", nullptr, true, &posix, &ti), PK_OPEN);
    EXPECT_EQ(ti.err, ENOENT);
    fs::create_directory("d.qvz");
    EXPECT_EQ(test_qvz(u, "d.qvz", nullptr, true, &posix, &ti), PK_IS_DIR);
    fdec_free(u);
}

// --rm: a container read back must give FILE's bytes, header and all;
// one that cannot be read back is told apart from one that differs.
TEST_F(TestQvz, ContainerReadBackMustGiveTheInput)
{
    const bytes hello = {0x03, 0x05, 'h', 'e', 'l', 'l', 'o', 0x00, 0x00};
    const bytes want = {'h', 'e', 'l', 'l', 'o'};
    write_file("a.qvz", container("txt", hello, 5));
    write_file("long.qvz", container("txt", hello, 6));
    fdec* u = fdec_new();
    ASSERT_NE(u, nullptr);
    int err = 0;
    EXPECT_EQ(check_container(u, "a.qvz", want.data(), 5, &err), ST_OK);
    const bytes other = {'h', 'e', 'l', 'l', 'p'};
    EXPECT_EQ(check_container(u, "a.qvz", other.data(), 5, &err), PK_NOT_BACK);
    EXPECT_EQ(check_container(u, "a.qvz", want.data(), 4, &err), PK_NOT_BACK);
    EXPECT_EQ(check_container(u, "long.qvz", want.data(), 6, &err), PK_NOT_BACK);
    EXPECT_EQ(check_container(u, "none.qvz", want.data(), 5, &err), PK_BACK_READ);
    EXPECT_EQ(err, ENOENT);
    fdec_free(u);
}

class RemoveInput : public scratch_dir {};

// The input goes only while it is the file that was read, as it was: not
// one written to since, nor another put in its place.
TEST_F(RemoveInput, OnlyTheFileAsItWasRead)
{
    auto seen = [](const char* name) {
        FILE* f = nullptr;
        plat_stat st = {};
        int err = 0;
        EXPECT_EQ(open_regular(name, false, &f, &st, &err), ST_OK);
        if (f)
            fclose(f);
        return st;
    };
    int err = 0;
    write_file("same", {'x'});
    plat_stat was = seen("same");
    EXPECT_EQ(remove_input("same", &was, &err), ST_OK);
    EXPECT_FALSE(fs::exists("same"));

    write_file("grown", {'x'});
    was = seen("grown");
    FILE* f = fopen("grown", "ab");
    ASSERT_NE(f, nullptr);
    fputc('y', f);
    fclose(f);
    EXPECT_EQ(remove_input("grown", &was, &err), PK_RM_CHANGED);

    write_file("moved", {'x'});
    was = seen("moved");
    write_file("other", {'x'});
    fs::rename("other", "moved");   // the same bytes, another file
    EXPECT_EQ(remove_input("moved", &was, &err), PK_RM_CHANGED);
    EXPECT_TRUE(fs::exists("grown") && fs::exists("moved"));
    EXPECT_EQ(remove_input("gone", &was, &err), PK_RM);
    EXPECT_EQ(err, ENOENT);
}

}  // namespace
