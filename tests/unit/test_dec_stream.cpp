// The stream decoder in pieces, where the way the pieces come matters: when
// it must wait for the end to be told, how far a group may reach into the
// input, and an output buffer handed back before the window is full. The
// differential test (tests/diff/dstream_diff.cpp) holds it against
// dec_qvzlz on random cuts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/status.h"
#include "codec/dec_qvzlz.h"
#include "codec/dec_stream.h"
#include "stream_build.h"

namespace {

typedef std::vector<uint8_t> bytes;

bytes cat(std::initializer_list<bytes> parts)
{
    bytes v;
    for (const bytes& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// Groups of four literal runs that produce n bytes.
bytes runs(size_t n)
{
    stream_build w;
    uint8_t next = 1;
    do {
        for (int k = 0; k < 4; k++) {
            size_t c = n < 255 ? n : 255;
            uint8_t* p = w.run(c);
            for (size_t j = 0; j < c; j++)
                p[j] = next = uint8_t(next * 5 + 3);
            n -= c;
        }
    } while (n > 0);
    return w.s;
}

// Groups that skip 255 bytes each and produce nothing.
bytes skips(size_t groups)
{
    stream_build w;
    for (size_t g = 0; g < groups; g++)
        memset(w.skip(255), 0x5C, 255);
    return w.s;
}

// A back-reference (distance d, length len) and a skip of 0, then the end
// mark.
bytes ref_and_end(size_t d, size_t len)
{
    stream_build w;
    w.ref(d, len);
    w.end();
    return w.s;
}

// The caller's side: pieces with their head, and what was handed out.
struct caller {
    dec_stream s;
    bytes out;
    std::vector<bytes> pieces;   // each DS_IN_HEAD bytes, then the piece
    bytes handed;

    explicit caller(uint32_t dstlen) : out(DS_OUT_MIN) { ds_init(&s, dstlen, out.data(), out.size()); }

    void give(const bytes& piece, bool last)
    {
        pieces.emplace_back(DS_IN_HEAD, 0xEE);
        pieces.back().insert(pieces.back().end(), piece.begin(), piece.end());
        ds_input(&s, pieces.back().data() + DS_IN_HEAD, piece.size(), last);
    }
    // ds_run, taking every full buffer and giving this one back.
    int32_t run()
    {
        int32_t r;
        while ((r = ds_run(&s)) == DS_NEED_OUTPUT)
            hand_back();
        return r;
    }
    void hand_back()
    {
        handed.insert(handed.end(), s.out + s.out_start, s.out + s.out_pos);
        ds_output(&s, out.data(), out.size());
    }
    bytes all() const
    {
        bytes v = handed;
        v.insert(v.end(), s.out + s.out_start, s.out + s.out_pos);
        return v;
    }
};

struct whole {
    int32_t result;
    bytes out;   // what dst holds of the commands completed
};

// dec_qvzlz on the whole stream, twice over fills that differ in every byte.
whole decode_whole(bytes stream, uint32_t dstlen)
{
    stream.reserve(1);   // no null pointer for an empty one
    bytes a(dstlen, 0x00), b(dstlen, 0xFF);
    a.reserve(1);
    b.reserve(1);
    whole w;
    w.result = dec_qvzlz(stream.data(), a.data(), uint32_t(stream.size()), dstlen);
    EXPECT_EQ(dec_qvzlz(stream.data(), b.data(), uint32_t(stream.size()), dstlen), w.result);
    size_t n = 0;
    while (n < dstlen && a[n] == b[n])
        n++;
    w.out.assign(a.begin(), a.begin() + ptrdiff_t(n));
    return w;
}

struct end_row {
    const char* what;
    bytes stream;
    uint32_t dstlen;
    int32_t result;
    bool waits;   // given whole but not as the last piece, ds_run asks for more
};

const bytes text = cat({runs(300), ref_and_end(300, 35)});

const end_row end_rows[] = {
    {"the whole stream", text, 335, ST_OK, true},
    {"without the end mark", bytes(text.begin(), text.end() - 1), 335, ERR_OVERRUN, true},
    {"into a room one larger", text, 336, ERR_OVERRUN, true},
    {"into a room one smaller", text, 334, ERR_OVERRUN, true},
    // The end mark is decided by the bytes at hand when DS_GROUP_IN of them
    // are there, as dec_qvzlz ignores what follows it.
    {"with a group's worth of bytes after the end mark", cat({text, bytes(DS_GROUP_IN - 1, 7)}),
     335, ST_OK, false},
    {"with a group's worth less one after the end mark", cat({text, bytes(DS_GROUP_IN - 2, 7)}),
     335, ST_OK, true},
    {"nothing at all", {}, 0, ERR_OVERRUN, true},
};

// The whole stream in one piece that is not the last, then the end told on
// an empty piece.
TEST(DecStream, DecidesAtTheEndOnlyWhenTheEndIsTold)
{
    for (const end_row& row : end_rows) {
        SCOPED_TRACE(row.what);
        whole want = decode_whole(row.stream, row.dstlen);
        ASSERT_EQ(want.result, row.result);
        caller c(row.dstlen);
        c.give(row.stream, false);
        int32_t r = c.run();
        if (row.waits) {
            ASSERT_EQ(r, DS_NEED_INPUT);
            c.give({}, true);
            r = c.run();
        }
        EXPECT_EQ(r, row.result);
        EXPECT_EQ(c.all(), want.out);
    }
}

// A group of four runs of 255 bytes reads 1 + 4 * 256 bytes and tests the
// one after them: cut right after the group, it waits for that byte and
// then decodes, with no end told; the next group starts the next piece.
TEST(DecStream, AGroupCutAtItsEndWaitsForTheByteAfterIt)
{
    bytes group = runs(1020);
    ASSERT_EQ(group.size(), DS_GROUP_IN - 1);
    caller c(1020);
    c.give(group, false);
    ASSERT_EQ(c.run(), DS_NEED_INPUT);
    EXPECT_EQ(c.s.out_pos, 0u);
    EXPECT_EQ(c.s.carry_len, group.size());

    c.give({0x00}, false);   // the end mark
    ASSERT_EQ(c.run(), DS_NEED_INPUT);
    EXPECT_EQ(c.s.out_pos, 1020u);
    EXPECT_EQ(c.s.carry_len, 1u);

    c.give({}, true);
    EXPECT_EQ(c.run(), ST_OK);
    EXPECT_EQ(c.all(), decode_whole(cat({group, {0x00}}), 1020).out);
}

struct early_row {
    size_t lead;   // bytes decoded when the buffer is handed back
    size_t d;      // the distance of the back-reference after it
    int32_t result;
};

// The buffer handed back, and given again, after `lead` bytes: the window
// it keeps is fewer than DS_WINDOW bytes, or overlaps where it goes, and a
// back-reference just past the output's start still fails as on the whole.
const early_row early_rows[] = {
    {100, 100, ST_OK},        {100, 101, ERR_BAD_REF},   {2047, 2047, ST_OK},
    {2047, 2048, ERR_BAD_REF}, {2048, 2048, ST_OK},      {3000, 2048, ST_OK},
};

TEST(DecStream, OneBufferHandedBackBeforeItIsFull)
{
    for (const early_row& row : early_rows) {
        SCOPED_TRACE(testing::Message() << "lead " << row.lead << ", distance " << row.d);
        // Skips after the lead, so that its groups are decided before the
        // back-reference arrives.
        bytes head = cat({runs(row.lead), skips(5)});
        bytes tail = ref_and_end(row.d, 35);
        uint32_t dstlen = uint32_t(row.lead + 35);
        whole want = decode_whole(cat({head, tail}), dstlen);
        ASSERT_EQ(want.result, row.result);

        caller c(dstlen);
        c.give(head, false);
        ASSERT_EQ(c.run(), DS_NEED_INPUT);
        ASSERT_EQ(c.s.out_pos, row.lead);
        c.hand_back();
        EXPECT_EQ(c.s.out_start, row.lead < DS_WINDOW ? row.lead : DS_WINDOW);
        c.give(tail, true);
        EXPECT_EQ(c.run(), row.result);
        EXPECT_EQ(c.all(), want.out);
    }
}

}  // namespace
