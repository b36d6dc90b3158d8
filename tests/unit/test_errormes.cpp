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

// Byte counts of the stored Shift-JIS texts, "%s" and line feed included.
struct text_size {
    int32_t code;
    size_t bytes;
    const char* tail;   // what follows the Japanese text, label "L"
};

const text_size sizes[] = {
    {-101, 19, "\n"},       {-102, 25, "\n"},       {-103, 21, "\n"},
    {-104, 25, "\n"},       {-201, 31, "> L\n"},    {-202, 31, "> L\n"},
    {-501, 34, "in L\n"},   {-503, 30, "in L\n"},   {-504, 34, "in L\n"},
    {-505, 30, "in L\n"},   {-601, 40, "in L\n"},   {-602, 40, "in L\n"},
};

TEST(Errormes, EveryListedTextHasItsSizeAndLabelPlace)
{
    for (const text_size& t : sizes) {
        SCOPED_TRACE(t.code);
        printed p = call(t.code, "L");
        EXPECT_EQ(p.result, -1);
        bool labelled = t.code <= -200;
        // "%s" (2 bytes) becomes "L" (1 byte) where the text takes a label.
        EXPECT_EQ(p.out.size(), prefix.size() + t.bytes - (labelled ? 1 : 0));
        EXPECT_EQ(p.out.compare(0, prefix.size(), prefix), 0);
        std::string tail = t.tail;
        ASSERT_GE(p.out.size(), tail.size());
        EXPECT_EQ(p.out.substr(p.out.size() - tail.size()), tail);
        // The Japanese text itself: double-byte characters only.
        EXPECT_GE(static_cast<unsigned char>(p.out[prefix.size()]), 0x81);
    }
}

TEST(Errormes, PathMessagesIgnoreTheLabel)
{
    EXPECT_EQ(call(-101, "get_fname").out, call(-101, nullptr).out);
    EXPECT_EQ(call(-104, nullptr).out, call(-104, "x").out);
}

TEST(Errormes, MissingLabelIsReportedAsABadArgumentOfErrormes)
{
    std::string bad_arg = call(ERR_BAD_ARG, "errormes").out;
    for (int32_t code : {-202, -503, -200, -9999}) {
        printed p = call(code, nullptr);
        EXPECT_EQ(p.result, -1);
        EXPECT_EQ(p.out, prefix + bad_arg) << code;
    }
}

TEST(Errormes, LabelIsNeverAFormat)
{
    printed p = call(ERR_BAD_FILE, "100%s%n.bin");
    EXPECT_EQ(p.out.substr(p.out.size() - 14), "> 100%s%n.bin\n");
}

}  // namespace
