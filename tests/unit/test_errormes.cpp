/*
 * Checks what errormes returns and what it prints, by capturing stdout around each call. Every
 * test goes through call, which pairs the result with the captured text, and compares that text
 * with the shared prefix plus an expected ending. The codes fall into silent ones, listed ones
 * with a text of their own, and unlisted ones, split at -200.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "common/errormes.h"
#include "common/status.h"

namespace {

struct printed {
    int32_t result;
    std::string out;
};

printed call(int32_t code, const char* label)
{
    testing::internal::CaptureStdout();
    int32_t r = errormes(code, label);
    fflush(stdout);
    return {r, testing::internal::GetCapturedStdout()};
}

const std::string prefix = "Error!  ";

TEST(Errormes, PassesSuccessReportedAndPositiveCodesSilently)
{
    // -1 is also what a printed error returns, so a code handed up through several callers prints
    // once: -202 prints and gives -1, and -1 then prints nothing.
    for (int32_t code : {0, -1, 5, INT32_MAX}) {
        printed p = call(code, "x");
        EXPECT_EQ(p.result, code);
        EXPECT_EQ(p.out, "");
    }
}

TEST(Errormes, UnlistedCodeAboveMinus200PrintsThePrefixAlone)
{
    for (int32_t code : {-2, -100, -105, -199}) {
        printed p = call(code, "label");
        EXPECT_EQ(p.result, -1);
        EXPECT_EQ(p.out, prefix) << code;
    }
}

TEST(Errormes, UnlistedCodeFromMinus200ShowsTheLabelAfterIn)
{
    for (int32_t code : {-200, -203, -500, -502, -506, -600, -603, INT32_MIN}) {
        printed p = call(code, "fn");
        EXPECT_EQ(p.result, -1);
        EXPECT_EQ(p.out, prefix + "in fn\n") << code;
    }
}

TEST(Errormes, PathMessagesIgnoreTheLabel)
{
    EXPECT_EQ(call(-101, "get_fname").out, call(-101, nullptr).out);
    EXPECT_EQ(call(-104, nullptr).out, call(-104, "x").out);
}

TEST(Errormes, MissingLabelIsReportedAsABadArgumentOfErrormes)
{
    // The expected text is the whole output of a separate call, so it follows the outer prefix
    // unchanged, for listed and unlisted codes alike.
    std::string bad_arg = call(ERR_BAD_ARG, "errormes").out;
    for (int32_t code : {-202, -503, -200, -9999}) {
        printed p = call(code, nullptr);
        EXPECT_EQ(p.result, -1);
        EXPECT_EQ(p.out, prefix + bad_arg) << code;
    }
}

// Each listed text (checked byte for byte by the end-to-end suite against
// texts written there): its result, and the label printed as is in its
// place, never as a format.
struct label_place {
    int32_t code;
    const char* tail;   // what follows the Japanese text, label "100%s%n.bin"
};

const label_place places[] = {
    {-101, "\n"},                {-102, "\n"},                {-103, "\n"},
    {-104, "\n"},                {-201, "> 100%s%n.bin\n"},   {-202, "> 100%s%n.bin\n"},
    {-501, "in 100%s%n.bin\n"},  {-503, "in 100%s%n.bin\n"},  {-504, "in 100%s%n.bin\n"},
    {-505, "in 100%s%n.bin\n"},  {-601, "in 100%s%n.bin\n"},  {-602, "in 100%s%n.bin\n"},
};

TEST(Errormes, LabelIsNeverAFormat)
{
    printed p = call(ERR_BAD_FILE, "100%s%n.bin");
    // The ending is 14 bytes: "> " is 2, the label 11, the newline 1.
    EXPECT_EQ(p.out.substr(p.out.size() - 14), "> 100%s%n.bin\n");

    for (const label_place& t : places) {
        SCOPED_TRACE(t.code);
        p = call(t.code, "100%s%n.bin");
        EXPECT_EQ(p.result, -1);
        EXPECT_EQ(p.out.compare(0, prefix.size(), prefix), 0);
        std::string tail = t.tail;
        // Strictly greater, so some text must stand between prefix and tail; it also keeps the
        // subtraction below from wrapping.
        ASSERT_GT(p.out.size(), prefix.size() + tail.size());
        EXPECT_EQ(p.out.substr(p.out.size() - tail.size()), tail);
    }
}

}  // namespace
