// The in-flight driver's rule for failures met ahead: one that came from a
// shortage is tried again alone, in order; any other is the entry's result.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "stream_build.h"
#include "test_util.h"
#include "common/errormes.h"
#include "common/status.h"
#include "unqvz/inflight.h"

namespace fs = std::filesystem;

namespace {

class UnpackDriver : public scratch_dir {};

int told_errno;                 // what the fake's first attempts meet
std::mutex tried_mu;
std::set<std::string> tried;    // entries attempted once already

// A worker whose temporary file cannot be made on an entry's first
// attempt: the output dropped, -602 with told_errno, as unpack_entry
// leaves it when plat_temp_open fails so.
void first_attempt_fails(fdec* w, const char* dir, const char* name, unpack_result* r)
{
    unpack_entry(w, dir, name, r);
    {
        std::lock_guard<std::mutex> lock(tried_mu);
        if (!tried.insert(name).second)
            return;
    }
    if (r->have_out) {
        plat_temp_drop(&r->out);
        r->have_out = false;
        r->code = ERR_WRITE;
        r->err = told_errno;
    }
}

std::string run_driver(const char* pattern)
{
    tried.clear();
    find_rec rec;
    intptr_t search = plat_find_first(pattern, &rec);
    EXPECT_NE(search, -1);
    testing::internal::CaptureStdout();
    unpack_all_with(search, &rec, "", 4, first_attempt_fails);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    plat_find_close(search);
    return out;
}

// The driver's lines for e00.bin .. e(n-1).bin: each a success, or the
// message that errormes prints for code (with "decode_qvz") and a failure.
std::string results(int n, int32_t code)
{
    std::string msg;
    if (code != ST_OK) {
        testing::internal::CaptureStdout();
        errormes(code, "decode_qvz");
        fflush(stdout);
        msg = testing::internal::GetCapturedStdout();
    }
    std::string want;
    for (int k = 0; k < n; k++) {
        char name[16];
        snprintf(name, sizeof name, "e%02d.bin", k);
        want += (code != ST_OK ? msg + "Failure > " : std::string("Success > ")) + name + "\n\n";
    }
    return want;
}

void make_entries(int n)
{
    for (int k = 0; k < n; k++) {
        char name[16];
        snprintf(name, sizeof name, "e%02d.bin", k);
        std::string text = "entry " + std::to_string(k);
        stream_build b;
        b.run(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        b.end();
        write_file(name, container("txt", b.s, uint32_t(text.size())));
    }
}

}  // namespace

// Ahead, every entry's temporary file ran short (descriptors, space): each
// is run again alone, as the plain driver runs it, and succeeds.
TEST_F(UnpackDriver, ShortageMetAheadIsTriedAgainAlone)
{
    for (int err : {EMFILE, ENOSPC, ENOMEM}) {
        SCOPED_TRACE(err);
        make_entries(12);
        told_errno = err;
        EXPECT_EQ(run_driver("e*.bin"), results(12, ST_OK));
        for (int k = 0; k < 12; k++) {
            char name[16];
            snprintf(name, sizeof name, "e%02d.txt", k);
            bytes data = read_file(name);
            EXPECT_EQ(std::string(data.begin(), data.end()), "entry " + std::to_string(k));
            fs::remove(name);
        }
        for (const auto& e : fs::directory_iterator("."))
            EXPECT_EQ(e.path().extension(), ".bin") << e.path();   // no temporary file left
    }
}

// A refusal that no second try changes (permission) is the entry's result.
TEST_F(UnpackDriver, OtherFailureMetAheadIsFinal)
{
    if (plat_search_sees_new(""))
        GTEST_SKIP() << "the search may yield the run's own files: one entry at a time";
    make_entries(12);
    told_errno = EACCES;
    EXPECT_EQ(run_driver("e*.bin"), results(12, ERR_WRITE));
    for (const auto& e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().extension(), ".bin") << e.path();
}
