// The encoder when memory runs out: each call runs in a child process whose
// address space is held to what it has already mapped plus some room, so
// that the encoder's own allocations really fail. POSIX only; not under
// AddressSanitizer or ThreadSanitizer, whose allocators reserve their
// memory up front (a limit on the address space never makes them fail) and
// abort instead of returning null.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/status.h"
#include "codec/dec_qvzlz.h"
#include "codec/enc_qvzlz.h"
#include "enc_test_util.h"


namespace {

typedef std::vector<uint8_t> bytes;

// What a child reports in its exit status.
enum { CHILD_OK = 10, CHILD_NO_MEM = 11, CHILD_OVERRUN = 12, CHILD_OTHER = 13,
       CHILD_WRONG = 14, CHILD_LEN_TOUCHED = 15 };

struct job {
    const bytes* data;
    int level;
    bytes* out;    // enc_qvzlz_bound(n) bytes, touched before the fork
    bytes* back;   // n bytes for the decoded stream
    bool segment;  // only the second segment, decoded with the first
};

size_t mapped_bytes()
{
    FILE* f = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f) {
        if (fscanf(f, "%lu", &pages) != 1)
            pages = 0;
        fclose(f);
    }
    return size_t(pages) * size_t(sysconf(_SC_PAGESIZE));
}

// Maps the stack the encoder may need, so that its growth is not what fails.
__attribute__((noinline)) void touch_stack()
{
    volatile uint8_t pad[512 * 1024];
    for (size_t k = 0; k < sizeof pad; k += 4096)
        pad[k] = 1;
}

// Takes every block malloc can still hand out; the child never gives them
// back. The list is reachable from here, so that no allocation is dropped
// as unused.
void* volatile hoard = nullptr;

void exhaust_heap()
{
    for (size_t size = size_t(1) << 20; size >= 16; size /= 4) {
        while (void* p = malloc(size)) {
            *static_cast<void**>(p) = hoard;
            hoard = p;
        }
    }
}

// The first segment's stream, made before the fork.
bytes first_segment;

int run_job(const job& j)
{
    size_t len = 777;
    if (j.segment) {
        size_t head = first_segment.size();
        int32_t st = enc_qvzlz_segment(j.data->data(), j.data->size(), ENC_SEGMENT, j.level,
                                       j.out->data() + head, j.out->size() - head, &len,
                                       nullptr);
        if (st != ST_OK)
            return st == ERR_NO_MEM ? CHILD_NO_MEM : CHILD_OTHER;
        memcpy(j.out->data(), first_segment.data(), head);
        len += head;
    } else {
        int32_t st = enc_qvzlz(j.data->data(), j.data->size(), j.level, j.out->data(),
                               j.out->size(), &len, nullptr);
        if (st != ST_OK)
            return st == ERR_NO_MEM    ? (len == 777 ? CHILD_NO_MEM : CHILD_LEN_TOUCHED)
                 : st == ERR_OVERRUN ? CHILD_OVERRUN
                                     : CHILD_OTHER;
    }
    int32_t d = dec_qvzlz(j.out->data(), j.back->data(), uint32_t(len), uint32_t(j.data->size()));
    return d == ST_OK && *j.back == *j.data ? CHILD_OK : CHILD_WRONG;
}

// Runs j in a child with room bytes of address space beyond what it has
// mapped; with exhaust, malloc has nothing left either. Returns the child's
// report, or -signal when it died.
int in_child(const job& j, size_t room, bool exhaust)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        touch_stack();
        malloc_trim(0);
        size_t limit = mapped_bytes() + room;
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_AS, &rl) != 0)
            _exit(CHILD_OTHER);
        if (exhaust)
            exhaust_heap();
        _exit(run_job(j));
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1000;
    if (WIFSIGNALED(status))
        return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

bytes sample(size_t n)
{
    // Text-like records with repeats, a long run of one byte, random bytes.
    bytes v(n);
    uint32_t seed = 5;
    for (size_t k = 0; k < n; k++) {
        seed = seed * 1664525u + 1013904223u;
        v[k] = k % 4096 < 1500 ? uint8_t("the encoder runs out "[k % 21])
             : k % 4096 < 3000 ? 0 : uint8_t(seed >> 24);
    }
    return v;
}

class EncoderMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (ENC_TEST_SANITIZED)
            GTEST_SKIP() << "the address-space limit does not bind a sanitizer's allocator";
    }
};

TEST_F(EncoderMemory, NoMemoryAtAllIsReportedAtEveryLevel)
{
    bytes data = sample(1 << 20);
    bytes out(enc_qvzlz_bound(data.size()), 1), back(data.size(), 1);
    for (int level = ENC_LEVEL_MIN; level <= ENC_LEVEL_MAX; level++) {
        job j = {&data, level, &out, &back, false};
        EXPECT_EQ(in_child(j, 0, true), CHILD_NO_MEM) << "level " << level;
        // The same child with memory to spare: the limit alone made it fail.
        EXPECT_EQ(in_child(j, size_t(1) << 30, false), CHILD_OK) << "level " << level;
    }
}

// Whatever allocation fails first, and however far the encoder got, the
// call returns ERR_NO_MEM or a stream that decodes; never a crash, a wrong
// stream or another code.
TEST_F(EncoderMemory, EveryFailurePointGivesNoMemOrAGoodStream)
{
    bytes data = sample(6 << 20);
    bytes out(enc_qvzlz_bound(data.size()), 1), back(data.size(), 1);
    const size_t rooms[] = {0, 16 << 10, 64 << 10, 256 << 10, 1 << 20, 4 << 20, 16 << 20,
                            64 << 20};
    for (int level = ENC_LEVEL_MIN; level <= ENC_LEVEL_MAX; level++) {
        for (size_t room : rooms) {
            job j = {&data, level, &out, &back, false};
            int r = in_child(j, room, false);
            EXPECT_TRUE(r == CHILD_OK || r == CHILD_NO_MEM)
                << "level " << level << ", room " << room << ": child reports " << r;
        }
    }
}

// The working memory each call promises is enough, on inputs that make the
// parse drop and compute again all the way (zeros, a de Bruijn sequence)
// and on text and records: 64 MiB + n / 8 for a whole stream, 8 MiB for a
// segment. A limit that the encoder must keep, not a measurement: those
// are bench_pack's.
TEST_F(EncoderMemory, PromisedMemoryIsEnough)
{
    const size_t n = size_t(16) << 20;
    struct {
        const char* what;
        bytes data;
    } cases[] = {
        {"zeros", bytes(n, 0)},
        {"de Bruijn", enc_test::debruijn(n, 24)},
        {"text and records", enc_test::mixed(n)},
    };
    for (const auto& t : cases) {
        bytes out(enc_qvzlz_bound(n) + 64, 1), back(n, 1);
        // Levels 2 to 7 differ only in how deep their chains are searched.
        for (int level : {1, 2, 7, 8, 9}) {
            job whole = {&t.data, level, &out, &back, false};
            EXPECT_EQ(in_child(whole, (size_t(64) << 20) + n / 8, false), CHILD_OK)
                << t.what << ", level " << level;
            bytes two(t.data.begin(), t.data.begin() + long(2 * ENC_SEGMENT));
            bytes seg_back(two.size());
            first_segment.resize(enc_qvzlz_segment_bound(two.size(), 0));
            size_t len = 0;
            ASSERT_EQ(enc_qvzlz_segment(two.data(), two.size(), 0, level, first_segment.data(),
                                        first_segment.size(), &len, nullptr),
                      ST_OK);
            first_segment.resize(len);
            job second = {&two, level, &out, &seg_back, true};
            EXPECT_EQ(in_child(second, size_t(8) << 20, false), CHILD_OK)
                << t.what << ", level " << level << ", a segment";
        }
    }
}

}  // namespace

#endif
