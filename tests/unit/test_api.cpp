// The public interface (include/qvz/qvz.h) as a program uses it: the codes
// and their texts, the header's reasons at each limit, the argument checks,
// and the decoder in pieces held against the whole-buffer one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "api_vectors.h"
#include "enc_test_util.h"
#include "qvz/qvz.h"

namespace {

using enc_test::bytes;

// Lengths that a cut to 32 bits would turn into valid ones.
constexpr uint64_t over32 = uint64_t(1) << 32;
// Where size_t has 32 bits, size_t(x + over32) is x again, so an oversized call would be the valid
// one; checks that add over32 are skipped there.
constexpr bool wide_size = sizeof(size_t) > 4;

using vectors::good_magic;
using vectors::header;

bytes encode(const bytes& data, int level)
{
    // The buffer starts at the library's bound for this input and is cut to the length reported,
    // so a bound that is too small shows up here as a failed encode.
    bytes s(qvz_encode_bound(data.size()));
    size_t len = 0;
    // EXPECT and not ASSERT: a function that returns a value cannot use gtest's ASSERT macros.
    // After a failure the test goes on with whatever length the call left, 0 if it set none.
    EXPECT_EQ(qvz_encode(data.data(), data.size(), level, s.data(), s.size(), &len), QVZ_OK);
    s.resize(len);
    return s;
}

bytes pack(const bytes& data, const char* ext, int level)
{
    // Same pattern as encode, with the bound of a container (header and stream) in place of the
    // bare stream's.
    bytes c(qvz_pack_bound(data.size()));
    size_t len = 0;
    EXPECT_EQ(qvz_pack(data.data(), data.size(), ext, level, c.data(), c.size(), &len), QVZ_OK);
    c.resize(len);
    return c;
}

// ---- codes ----

TEST(ApiCodes, TheStreamsFailuresReadAsDocumented)
{
    // These four strings are pinned word for word, so rewording one in the library means changing
    // it here too. The next test only asks that the texts differ from each other.
    EXPECT_STREQ(qvz_strerror(QVZ_ERR_REF), "the stream refers before the start of the output");
    EXPECT_STREQ(qvz_strerror(QVZ_ERR_DATA),
                 "the stream is cut short, corrupt, or does not match the size");
    EXPECT_STREQ(qvz_strerror(QVZ_ERR_MEMORY), "out of memory");
    EXPECT_STREQ(qvz_strerror(QVZ_ERR_ARG), "invalid argument");
}

TEST(ApiCodes, EveryCodeHasATextOfItsOwn)
{
    const int codes[] = {QVZ_OK,        QVZ_NEED_INPUT, QVZ_NEED_OUTPUT, QVZ_ERR_SHORT,
                         QVZ_ERR_MAGIC, QVZ_ERR_SIZE,   QVZ_ERR_EMPTY,   QVZ_ERR_ROOM,
                         QVZ_ERR_EXT,   QVZ_ERR_INTERNAL, QVZ_ERR_ARG,   QVZ_ERR_MEMORY,
                         QVZ_ERR_REF,   QVZ_ERR_DATA};
    // The text for a code that does not exist is the yardstick. It is kept as a std::string so
    // that the comparisons below are by content and not by pointer.
    std::string unknown = qvz_strerror(-9999);
    std::set<std::string> texts;
    for (int c : codes) {
        SCOPED_TRACE(c);
        ASSERT_NE(qvz_strerror(c), nullptr);
        EXPECT_NE(qvz_strerror(c), unknown);
        // The set drops duplicates: if two of the 14 codes shared a text it would end with 13
        // entries, and the count after the loop would fail.
        texts.insert(qvz_strerror(c));
    }
    EXPECT_EQ(texts.size(), sizeof codes / sizeof codes[0]);
    // The tool's codes that the library never gives, and strangers.
    for (int c : {-1, -202, -502, 3, -211 + 100, -2147483647 - 1})
        EXPECT_EQ(qvz_strerror(c), unknown) << c;
}

// ---- the header ----

// At each limit (api_vectors.h).
TEST(ApiHeader, GivesEachReasonAtItsLimit)
{
    for (const vectors::header_vector& r : vectors::header_vectors()) {
        SCOPED_TRACE(r.what);
        qvz_header h;
        // A known fill, so that a field the parser leaves unset reads as 0x55 bytes and does not
        // match the raw header by chance.
        memset(&h, 0x55, sizeof h);
        EXPECT_EQ(qvz_parse_header(r.raw.data(), r.len, &h), r.result);
        // With fewer bytes than a header there are no complete fields to compare, so for those
        // rows only the code is checked.
        if (r.len >= QVZ_HEADER_SIZE) {
            // The fields as read, refused or not.
            EXPECT_EQ(memcmp(h.ext, r.raw.data() + 4, 4), 0);
            // Sizes are stored high byte first: 1, 2, 3, 4 read as 0x01020304. The cast comes
            // before the shift because a byte of 0x80 or more, promoted to int, would be shifted
            // into the sign bit.
            EXPECT_EQ(h.packed_size, uint32_t(r.raw[8]) << 24 | uint32_t(r.raw[9]) << 16 |
                                         uint32_t(r.raw[10]) << 8 | r.raw[11]);
            EXPECT_EQ(h.unpacked_size, uint32_t(r.raw[12]) << 24 | uint32_t(r.raw[13]) << 16 |
                                           uint32_t(r.raw[14]) << 8 | r.raw[15]);
        }
    }
}

TEST(ApiHeader, RefusesNullPointers)
{
    bytes ok = header(good_magic, "txt", 1, 1);
    qvz_header h;
    EXPECT_EQ(qvz_parse_header(nullptr, 16, &h), QVZ_ERR_ARG);
    EXPECT_EQ(qvz_parse_header(ok.data(), 16, nullptr), QVZ_ERR_ARG);
}

TEST(ApiHeader, WritesWhatParseReadsBack)
{
    unsigned char raw[QVZ_HEADER_SIZE];
    // All eight size bytes differ, so a swapped byte order or an exchange of the two sizes cannot
    // pass unnoticed.
    qvz_write_header(raw, "txt", 0x01020304, 0x3A0B0C0D);
    bytes want = {'Q', 'V', 'Z', 2, 't', 'x', 't', 0, 1, 2, 3, 4, 0x3A, 0x0B, 0x0C, 0x0D};
    EXPECT_EQ(bytes(raw, raw + 16), want);
    qvz_header h;
    ASSERT_EQ(qvz_parse_header(raw, sizeof raw, &h), QVZ_OK);
    // A string comparison, so it also needs the zero that follows the three extension bytes.
    EXPECT_STREQ(h.ext, "txt");
    EXPECT_EQ(h.packed_size, 0x01020304u);
    EXPECT_EQ(h.unpacked_size, 0x3A0B0C0Du);
}

TEST(ApiHeader, StoresAtMostThreeExtensionBytes)
{
    struct row {
        std::vector<char> ext;   // exactly the string's bytes: a read past them faults
        // Whether to pass a null pointer. An empty vector's data() may or may not be null, so the
        // case has its own flag.
        bool null;
        // What header bytes 4 to 7 must hold afterwards: up to three bytes of the extension, then
        // zeros.
        bytes stored;
    };
    const row rows[] = {
        {{'t', 'x', 't', 0}, false, {'t', 'x', 't', 0}},
        {{'j', 'p', 'e', 'g', 0}, false, {'j', 'p', 'e', 0}},
        {{'a', 0}, false, {'a', 0, 0, 0}},
        {{0}, false, {0, 0, 0, 0}},
        {{}, true, {0, 0, 0, 0}},
    };
    for (const row& r : rows) {
        std::vector<char> ext = r.ext;
        unsigned char raw[QVZ_HEADER_SIZE];
        // Filled with something other than zero, so that the padding has to be written: for "a",
        // the three zeros after it must replace 0xEE.
        memset(raw, 0xEE, sizeof raw);
        qvz_write_header(raw, r.null ? nullptr : ext.data(), 7, 9);
        EXPECT_EQ(bytes(raw + 4, raw + 8), r.stored) << (r.null ? "(null)" : ext.data());
    }
}

// ---- names ----

TEST(ApiNames, ChecksExtensionsAsTheUnpackerDoes)
{
    struct row {
        const char* ext;
        int result;
    };
    // The rows include both ends of the accepted range: space (0x20) and ~ (0x7E) pass, while 0x1F
    // and 0x7F just outside it are refused, as is 0xE9. Within the range, wildcards, separators,
    // the colon, the quote and the characters | < > are refused too. The length must be 1 to 3.
    const row rows[] = {
        {"txt", QVZ_OK},      {"a", QVZ_OK},        {"A~!", QVZ_OK},      {"a b", QVZ_OK},
        {"", QVZ_ERR_EXT},    {"abcd", QVZ_ERR_EXT}, {"a*", QVZ_ERR_EXT}, {"?", QVZ_ERR_EXT},
        {"a/b", QVZ_ERR_EXT}, {":", QVZ_ERR_EXT},   {"\"", QVZ_ERR_EXT},  {"\x7F", QVZ_ERR_EXT},
        {"\x1F", QVZ_ERR_EXT}, {"\xE9t", QVZ_ERR_EXT}, {"|<>", QVZ_ERR_EXT}, {"\\", QVZ_ERR_EXT},
    };
    for (const row& r : rows)
        EXPECT_EQ(qvz_check_ext(r.ext), r.result) << '"' << r.ext << '"';
    // Null is a mistake in the call and not a bad extension, so it has a different code from the
    // empty string, which gives QVZ_ERR_EXT.
    EXPECT_EQ(qvz_check_ext(nullptr), QVZ_ERR_ARG);
}

TEST(ApiNames, RestoresTheNameTheUnpackerGives)
{
    struct row {
        const char* base;
        const char* ext;   // four bytes as in a header, or a shorter string
        const char* name;
    };
    // An extension ends at its first zero or after three bytes, whichever comes first, so "ab\0Z"
    // gives "ab". One that is empty, null or holds a refused byte is replaced by "dec" and the
    // call still succeeds. The base is taken as it is, dots included, even when empty.
    const row rows[] = {
        {"notes", "txt", "notes.txt"},
        {"notes", "txtX", "notes.txt"},      // the fourth byte is not the extension's
        {"notes", "ab\0Z", "notes.ab"},
        {"notes", "", "notes.dec"},
        {"notes", "a*", "notes.dec"},
        {"notes", "\x01xy", "notes.dec"},
        {"notes", nullptr, "notes.dec"},
        {"a.b", "c", "a.b.c"},
        {"", "txt", ".txt"},
    };
    for (const row& r : rows) {
        char out[80];
        EXPECT_EQ(qvz_output_name(r.base, r.ext, out, sizeof out), QVZ_OK);
        EXPECT_STREQ(out, r.name) << r.base << " + " << (r.ext ? r.ext : "(null)");
    }
}

TEST(ApiNames, OutputNameNeedsRoomForTheNameAndItsNul)
{
    std::string base(200, 'n');   // beyond the unpacker's own names: the rule holds
    // Room for 200 name bytes, the dot, three extension bytes and the final zero: 205, the exact
    // need of the first call.
    std::vector<char> out(base.size() + 5, 'Z');
    EXPECT_EQ(qvz_output_name(base.c_str(), "txt", out.data(), out.size()), QVZ_OK);
    EXPECT_EQ(std::string(out.data()), base + ".txt");
    // With 204 bytes the name itself would fit but its final zero would not, and that is already a
    // refusal.
    EXPECT_EQ(qvz_output_name(base.c_str(), "txt", out.data(), out.size() - 1), QVZ_ERR_ROOM);
    // A refusal with some room leaves an empty string, so the buffer does not keep the start of a
    // name or the result of the call before.
    EXPECT_EQ(out[0], '\0');
    // "dec" is as long as "txt"; a shorter extension needs less.
    EXPECT_EQ(qvz_output_name(base.c_str(), "a", out.data(), base.size() + 3), QVZ_OK);
    // The room is judged by the name really given. "a*" itself would need 200 + 1 + 2 + 1 = 204
    // bytes, but it is replaced by "dec", which needs 205.
    EXPECT_EQ(qvz_output_name(base.c_str(), "a*", out.data(), base.size() + 4), QVZ_ERR_ROOM);
    char one = 'Z';
    // With no room at all not even the final zero may be written, so the byte must keep its 'Z'.
    EXPECT_EQ(qvz_output_name("x", "txt", &one, 0), QVZ_ERR_ROOM);
    EXPECT_EQ(one, 'Z');
    EXPECT_EQ(qvz_output_name(nullptr, "txt", out.data(), out.size()), QVZ_ERR_ARG);
    EXPECT_EQ(qvz_output_name("x", "txt", nullptr, 10), QVZ_ERR_ARG);
}

// ---- whole buffers ----

TEST(ApiDecode, RefusesLengthsOverThirtyTwoBits)
{
    bytes data = enc_test::text(5000);
    bytes s = encode(data, 6);
    bytes out(data.size());
    // The plain call has to succeed first; otherwise the refusals below could have another cause
    // than the length.
    ASSERT_EQ(qvz_decode(s.data(), s.size(), out.data(), out.size()), QVZ_OK);
    ASSERT_EQ(out, data);
    if (!wide_size)
        GTEST_SKIP() << "size_t holds no more than 32 bits here";
    // Cut to 32 bits, each of these would be the valid call above.
    EXPECT_EQ(qvz_decode(s.data(), size_t(s.size() + over32), out.data(), out.size()),
              QVZ_ERR_ARG);
    EXPECT_EQ(qvz_decode(s.data(), s.size(), out.data(), size_t(out.size() + over32)),
              QVZ_ERR_ARG);
    // Here c only lends its memory as an output buffer for the next call; its contents do not
    // matter.
    bytes c = pack(data, "txt", 1);
    size_t got = 1;
    // Cut to 32 bits this source length would be 1, a small valid input, so only a check on the
    // full length can refuse it.
    EXPECT_EQ(qvz_encode(data.data(), size_t(over32 + 1), 1, c.data(), c.size(), &got),
              QVZ_ERR_ARG);
    qvz_dstream* d = nullptr;
    EXPECT_EQ(qvz_dstream_create(&d, size_t(over32 + data.size())), QVZ_ERR_ARG);
    // A refused create must not hand out a decoder: the pointer is still the null it held before
    // the call.
    EXPECT_EQ(d, nullptr);
}

TEST(ApiDecode, RefusesNullBuffers)
{
    bytes s = encode(bytes(10, 'a'), 1);
    bytes out(10);
    EXPECT_EQ(qvz_decode(nullptr, s.size(), out.data(), out.size()), QVZ_ERR_ARG);
    EXPECT_EQ(qvz_decode(s.data(), s.size(), nullptr, out.size()), QVZ_ERR_ARG);
}

TEST(ApiEncode, RefusesBadArguments)
{
    bytes data = enc_test::text(1000);
    bytes dst(qvz_encode_bound(data.size()));
    size_t len = 0;
    // 0 and 10 lie just outside the levels accepted, -1 and the last one further out. Both encoder
    // entry points must refuse the same levels.
    for (int level : {0, -1, 10, QVZ_LEVEL_DEFAULT + 100}) {
        EXPECT_EQ(qvz_encode(data.data(), data.size(), level, dst.data(), dst.size(), &len),
                  QVZ_ERR_ARG)
            << level;
        // Offset 0 is a valid segment start, which leaves the level as the only thing to refuse.
        EXPECT_EQ(qvz_encode_segment(data.data(), data.size(), 0, level, dst.data(), dst.size(),
                                     &len),
                  QVZ_ERR_ARG)
            << level;
    }
    EXPECT_EQ(qvz_encode(nullptr, data.size(), 1, dst.data(), dst.size(), &len), QVZ_ERR_ARG);
    EXPECT_EQ(qvz_encode(data.data(), data.size(), 1, nullptr, dst.size(), &len), QVZ_ERR_ARG);
    EXPECT_EQ(qvz_encode(data.data(), data.size(), 1, dst.data(), dst.size(), nullptr),
              QVZ_ERR_ARG);
}

TEST(ApiEncode, FitsItsBoundAndNeverWritesPastCap)
{
    // Text shrinks, while random bytes hardly repeat and need flag and count bytes on top of the
    // data. The second input therefore presses hardest on the bound.
    const bytes inputs[] = {enc_test::text(70000), enc_test::random_bytes(70000, 5)};
    for (const bytes& data : inputs) {
        for (int level : {QVZ_LEVEL_MIN, QVZ_LEVEL_DEFAULT, QVZ_LEVEL_MAX}) {
            SCOPED_TRACE(level);
            bytes s = encode(data, level);
            ASSERT_LE(s.size(), qvz_encode_bound(data.size()));
            bytes out(data.size());
            EXPECT_EQ(qvz_decode(s.data(), s.size(), out.data(), out.size()), QVZ_OK);
            EXPECT_EQ(out, data);
            // Room for the whole stream and 64 bytes more, all marked 0xA5, while the call below
            // is told of one byte less than the stream needs. A write past cap then lands on a
            // mark and not outside the vector.
            bytes dst(s.size() + 64, 0xA5);
            size_t len = 0;
            EXPECT_EQ(qvz_encode(data.data(), data.size(), level, dst.data(), s.size() - 1, &len),
                      QVZ_ERR_ROOM);
            // The check starts at the first byte past cap, index s.size() - 1, and covers 65
            // bytes: the one withheld and the 64 behind it.
            EXPECT_TRUE(std::all_of(dst.begin() + long(s.size() - 1), dst.end(),
                                    [](uint8_t b) { return b == 0xA5; }));
        }
    }
}

TEST(ApiEncode, SegmentsJoinIntoOneStream)
{
    // Two full segments and a short third one of 5000 bytes, so that a segment in the middle and a
    // partial last one are both joined.
    bytes data = enc_test::mixed(2 * QVZ_SEGMENT + 5000);
    bytes joined;
    for (size_t at = 0; at < data.size(); at += QVZ_SEGMENT) {
        // Each call gets the whole input and the offset of its segment, and the bound depends on
        // both.
        bytes s(qvz_encode_segment_bound(data.size(), at));
        size_t len = 0;
        ASSERT_EQ(qvz_encode_segment(data.data(), data.size(), at, 1, s.data(), s.size(), &len),
                  QVZ_OK);
        // Only the len bytes written are joined. The buffer has the size of the bound, and its
        // unused tail would put foreign bytes between two segments.
        joined.insert(joined.end(), s.begin(), s.begin() + long(len));
    }
    bytes out(data.size());
    // The pieces go to the ordinary decoder with nothing added between them or after them, so the
    // segments together must supply a complete stream, end mark included.
    ASSERT_EQ(qvz_decode(joined.data(), joined.size(), out.data(), out.size()), QVZ_OK);
    EXPECT_EQ(out, data);

    bytes s(qvz_encode_segment_bound(data.size(), 0));
    size_t len = 0;
    // 1 and QVZ_SEGMENT - 1 are not the start of a segment, 3 * QVZ_SEGMENT is a multiple but past
    // the data, and data.size() leaves nothing to encode.
    for (size_t at : {size_t(1), QVZ_SEGMENT - 1, 3 * QVZ_SEGMENT, data.size()})
        EXPECT_EQ(qvz_encode_segment(data.data(), data.size(), at, 1, s.data(), s.size(), &len),
                  QVZ_ERR_ARG)
            << at;
}

// ---- containers ----

TEST(ApiPack, MakesContainersThatUnpack)
{
    // mixed works in blocks of 1 MiB with text first, so these 100000 bytes are all text.
    bytes data = enc_test::mixed(100000);
    for (int level : {QVZ_LEVEL_MIN, QVZ_LEVEL_DEFAULT, QVZ_LEVEL_MAX}) {
        SCOPED_TRACE(level);
        bytes c = pack(data, "bin", level);
        qvz_header h;
        ASSERT_EQ(qvz_parse_header(c.data(), c.size(), &h), QVZ_OK);
        // Four bytes, so the literal's own final zero is compared with the fourth byte of the
        // field.
        EXPECT_EQ(memcmp(h.ext, "bin", 4), 0);
        // The packed size counts the stream alone, without the header in front of it.
        EXPECT_EQ(h.packed_size, c.size() - QVZ_HEADER_SIZE);
        EXPECT_EQ(h.unpacked_size, data.size());
        bytes out(data.size());
        size_t got = 0;
        EXPECT_EQ(qvz_unpack(c.data(), c.size(), out.data(), out.size(), &got), QVZ_OK);
        EXPECT_EQ(got, data.size());
        EXPECT_EQ(out, data);
    }
}

TEST(ApiPack, RefusesWhatTheUnpackerCouldNotRestore)
{
    bytes data = enc_test::text(3000);
    bytes c = pack(data, "txt", 6);   // its exact size, for the cap rows
    struct row {
        const char* what;
        // The size passed to the call, which need not be that of data. The row over the limit
        // claims QVZ_MAX_SIZE + 1 bytes with only 3000 behind the pointer, so the size must be
        // refused before the input is read.
        size_t n;
        const char* ext;
        int level;
        size_t cap;
        int result;
        // The header's four extension bytes, compared only when the call succeeds; rows that are
        // refused leave it empty.
        bytes stored_ext;
    };
    const size_t bound = qvz_pack_bound(data.size());
    const row rows[] = {
        {"the bound", data.size(), "txt", 6, bound, QVZ_OK, {'t', 'x', 't', 0}},
        {"its own size", data.size(), "txt", 6, c.size(), QVZ_OK, {'t', 'x', 't', 0}},
        {"no extension", data.size(), nullptr, 6, bound, QVZ_OK, {0, 0, 0, 0}},
        {"an empty extension", data.size(), "", 6, bound, QVZ_OK, {0, 0, 0, 0}},
        {"a byte short", data.size(), "txt", 6, c.size() - 1, QVZ_ERR_ROOM, {}},
        {"room for the header only", data.size(), "txt", 6, QVZ_HEADER_SIZE, QVZ_ERR_ROOM, {}},
        {"nothing to pack", 0, "txt", 6, bound, QVZ_ERR_EMPTY, {}},
        {"over the limit", size_t(QVZ_MAX_SIZE) + 1, "txt", 6, bound, QVZ_ERR_SIZE, {}},
        {"four extension bytes", data.size(), "text", 6, bound, QVZ_ERR_EXT, {}},
        {"a refused extension byte", data.size(), "t?t", 6, bound, QVZ_ERR_EXT, {}},
        {"level 0", data.size(), "txt", 0, bound, QVZ_ERR_ARG, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bytes dst(bound, 0xA5);
        // 99 is a value no row expects from a refusal that sets the length, so a length left alone
        // can be told from one set to 0.
        size_t len = 99;
        EXPECT_EQ(qvz_pack(data.data(), r.n, r.ext, r.level, dst.data(), r.cap, &len), r.result);
        if (r.result != QVZ_OK) {
            // Two kinds of refusal: a bad argument leaves the caller's length untouched, while the
            // other codes set it to 0.
            EXPECT_EQ(len, r.result == QVZ_ERR_ARG ? 99u : 0u);
            continue;
        }
        // Every row that succeeds packs the same data at level 6, and the extension field has a
        // fixed size, so the container is as long as c whatever the extension.
        EXPECT_EQ(len, c.size());
        EXPECT_EQ(bytes(dst.begin() + 4, dst.begin() + 8), r.stored_ext);
        bytes out(data.size());
        size_t got = 0;
        EXPECT_EQ(qvz_unpack(dst.data(), len, out.data(), out.size(), &got), QVZ_OK);
        EXPECT_EQ(out, data);
    }
    size_t len = 0;
    bytes dst(bound);
    EXPECT_EQ(qvz_pack(data.data(), data.size(), "txt", 6, nullptr, bound, &len), QVZ_ERR_ARG);
    EXPECT_EQ(qvz_pack(data.data(), data.size(), "txt", 6, dst.data(), bound, nullptr),
              QVZ_ERR_ARG);
    EXPECT_EQ(qvz_pack(nullptr, data.size(), "txt", 6, dst.data(), bound, &len), QVZ_ERR_ARG);
}

TEST(ApiUnpack, GivesTheUnpackersReasons)
{
    bytes data = enc_test::text(20000);
    bytes c = pack(data, "txt", 6);
    const uint32_t n = uint32_t(data.size());
    for (const vectors::unpack_vector& r : vectors::unpack_vectors(c, n)) {
        SCOPED_TRACE(r.what);
        bytes out(r.cap);
        // Set to 99 so that the 0 expected after a refusal must come from the call itself.
        size_t got = 99;
        EXPECT_EQ(qvz_unpack(r.c.data(), r.c.size(), out.data(), out.size(), &got), r.result);
        if (r.result == QVZ_OK) {
            EXPECT_EQ(got, data.size());
            // Compared over the length of data and not of out, which is sized by the row's cap and
            // may be larger.
            EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        } else {
            EXPECT_EQ(got, 0u);
        }
    }
    bytes out(n);
    size_t got = 0;
    EXPECT_EQ(qvz_unpack(nullptr, c.size(), out.data(), out.size(), &got), QVZ_ERR_ARG);
    EXPECT_EQ(qvz_unpack(c.data(), c.size(), nullptr, out.size(), &got), QVZ_ERR_ARG);
    EXPECT_EQ(qvz_unpack(c.data(), c.size(), out.data(), out.size(), nullptr), QVZ_ERR_ARG);
}

// ---- the decoder in pieces ----

struct pieces_result {
    // The code that ended the decoding: QVZ_OK or an error, not one of the two requests for more.
    int code;
    bytes out;
};

// The caller's loop: input in pieces of in_piece bytes, output into a
// buffer of out_piece bytes, each call's contract checked on the way.
pieces_result decode_pieces(qvz_dstream* d, const bytes& s, size_t n, size_t in_piece,
                            size_t out_piece)
{
    // Starts as an internal error, so that a loop that never reaches an end is not taken for a
    // success.
    pieces_result res{QVZ_ERR_INTERNAL, {}};
    bytes buf(out_piece);
    size_t at = 0;
    // Each call takes a piece or fills the buffer, but for the last.
    size_t calls = 2 * (s.size() / in_piece + n / out_piece + 16);
    // The limit stops the test if a decoder makes no progress. A stream of 1000 bytes in pieces of
    // 100, with 5000 bytes of output in buffers of 1000, gets 2 * (10 + 5 + 16) = 62 calls.
    for (size_t k = 0; k < calls; k++) {
        size_t len = std::min(in_piece, s.size() - at);
        // Set as soon as the rest of the input fits in one piece, and it stays set after that.
        // Once all input is taken, the calls that fetch the remaining output pass a length of 0
        // with last still true.
        bool last = at + len == s.size();
        size_t used = 99, got = 99;
        int r = qvz_dstream_decode(d, s.data() + at, len, &used, last, buf.data(), buf.size(),
                                   &got);
        EXPECT_LE(used, len);
        EXPECT_LE(got, buf.size());
        // Only what was taken counts. Bytes the decoder left, as it may when the output buffer
        // fills, are offered again by the next call.
        at += used;
        res.out.insert(res.out.end(), buf.begin(), buf.begin() + long(got));
        if (r == QVZ_NEED_INPUT) {
            // More input may be asked for only when the whole piece is used up and it was not the
            // last one. After the last piece a stream that is too short must end in an error.
            EXPECT_EQ(used, len);
            EXPECT_FALSE(last);
        } else if (r == QVZ_NEED_OUTPUT) {
            // More room may be asked for only when the buffer is completely full.
            EXPECT_EQ(got, buf.size());
        } else {
            res.code = r;
            // The end is given again, and nothing more.
            EXPECT_EQ(qvz_dstream_decode(d, s.data() + at, s.size() - at, &used, 1, buf.data(),
                                         buf.size(), &got),
                      r);
            // used and got still hold the values of the call before, so this also checks that the
            // repeated call sets them.
            EXPECT_EQ(used, 0u);
            EXPECT_EQ(got, 0u);
            return res;
        }
    }
    ADD_FAILURE() << "no end after " << calls << " calls";
    return res;
}

// What qvz_decode gives for the whole stream, and what stands in dst: the
// pieces must hand out exactly the bytes before the first one it left as
// it was (told apart by two fills).
void expect_same_as_whole(const bytes& s, size_t n, const pieces_result& p)
{
    // A byte the decoder wrote is the same in both buffers, even if it is 0x00 or 0xFF; one it
    // left alone is 00 in one and FF in the other. If it wrote 61 62 into four bytes, the buffers
    // hold 61 62 00 00 and 61 62 FF FF, and done stops at 2.
    bytes zeros(n, 0x00), ones(n, 0xFF);
    int r = qvz_decode(s.data(), s.size(), zeros.data(), n);
    ASSERT_EQ(qvz_decode(s.data(), s.size(), ones.data(), n), r);
    EXPECT_EQ(p.code, r);
    size_t done = 0;
    while (done < n && zeros[done] == ones[done])
        done++;
    // Must stop the function on a mismatch: the comparison below reads as many bytes of zeros as
    // p.out holds, and more than n would run past its end.
    ASSERT_EQ(p.out.size(), done);
    EXPECT_TRUE(std::equal(p.out.begin(), p.out.end(), zeros.begin()));
    // Beyond the first untouched byte the buffer must still hold its fill, so the output is one
    // unbroken piece from the start.
    EXPECT_TRUE(std::all_of(zeros.begin() + long(done), zeros.end(), [](uint8_t b) { return b == 0; }));
}

TEST(ApiDstream, GivesWhatTheWholeDecoderGivesForEveryCut)
{
    bytes data = enc_test::text(150000);
    bytes rec = enc_test::records(150000);
    data.insert(data.end(), rec.begin(), rec.end());
    bytes good = encode(data, 6);
    struct stream_case {
        std::string what;
        bytes s;
        // The output size given to the decoder. In some rows it differs on purpose from what the
        // stream produces.
        size_t n;
    };
    // In the hand-made row the flag byte 0x02 has 2 in its low two bits, a back-reference. Its
    // operand 0, 0 means distance 1 and length 4, and as nothing has been written yet there is no
    // byte to refer to.
    std::vector<stream_case> cases = {
        {"whole", good, data.size()},
        {"cut by a byte", bytes(good.begin(), good.end() - 1), data.size()},
        {"cut in half", bytes(good.begin(), good.begin() + long(good.size() / 2)), data.size()},
        {"a byte less of output", good, data.size() - 1},
        {"a byte more of output", good, data.size() + 1},
        {"a reference before the output", {0x02, 0, 0, 0, 0}, 10},
        {"literal runs only", encode(enc_test::random_bytes(70000, 8), 1), 70000},
    };
    uint32_t seed = 77;
    for (int k = 0; k < 6; k++) {
        bytes m = good;
        // The value for the exclusive or is 1 to 255 and not 0, so each step really changes the
        // byte it hits.
        for (int j = 0; j < 3; j++)
            m[enc_test::next(&seed) % m.size()] ^= uint8_t(1 + enc_test::next(&seed) % 255);
        cases.push_back({"mutated " + std::to_string(k), m, data.size()});
    }
    // Larger than any buffer here, so that std::min picks all that is left and the input goes in
    // as one piece.
    const size_t whole = size_t(-1) / 2;
    // Input piece, then output piece. Small against large in both directions makes the calls stop
    // for input in some rows and for room in others, and odd sizes such as 65536 + 13 keep the
    // cuts away from round offsets.
    const std::pair<size_t, size_t> cuts[] = {
        {1, 1}, {3, 4096}, {4096, 7}, {65536 + 13, 3 * 65536 + 1}, {whole, 1000}, {777, whole}};
    qvz_dstream* d = nullptr;
    // The size given here does not matter, since each case resets the decoder to its own. Cases
    // that fail come before others, so the reset must also clear an error that ended a stream.
    ASSERT_EQ(qvz_dstream_create(&d, 1), QVZ_OK);
    for (const stream_case& c : cases) {
        for (auto cut : cuts) {
            SCOPED_TRACE(c.what + ", pieces of " + std::to_string(cut.first) + " in, " +
                         std::to_string(cut.second) + " out");
            // One decoder for all, reset each time.
            ASSERT_EQ(qvz_dstream_reset(d, c.n), QVZ_OK);
            // Keeps the buffer for the "whole" cuts to a size that can be allocated. One byte more
            // than the output means that it cannot fill up.
            size_t out = std::min(cut.second, c.n + 1);
            expect_same_as_whole(c.s, c.n, decode_pieces(d, c.s, c.n, cut.first, out));
        }
    }
    qvz_dstream_free(d);
}

TEST(ApiDstream, AsksForInputAndRoom)
{
    bytes data = enc_test::text(10000);
    bytes s = encode(data, 6);
    qvz_dstream* d = nullptr;
    ASSERT_EQ(qvz_dstream_create(&d, data.size()), QVZ_OK);
    unsigned char out[10];
    size_t used = 0, got = 0;
    // Not the last piece, so the decoder must take all 100 bytes and ask for more even with only
    // 10 bytes of room. How much output it gives by then is left open, and the test keeps whatever
    // came.
    EXPECT_EQ(qvz_dstream_decode(d, s.data(), 100, &used, 0, out, sizeof out, &got),
              QVZ_NEED_INPUT);
    EXPECT_EQ(used, 100u);
    bytes all(out, out + got);
    EXPECT_EQ(qvz_dstream_decode(d, s.data() + 100, s.size() - 100, &used, 1, out, sizeof out,
                                 &got),
              QVZ_NEED_OUTPUT);
    EXPECT_EQ(got, sizeof out);
    all.insert(all.end(), out, out + got);
    // The rest of the input, when not all of it was taken, and room.
    size_t at = 100 + used;
    // Room for the entire output although part of it is already out, so the last call cannot stop
    // for lack of space.
    std::vector<unsigned char> big(data.size());
    EXPECT_EQ(qvz_dstream_decode(d, s.data() + at, s.size() - at, &used, 1, big.data(),
                                 big.size(), &got),
              QVZ_OK);
    // At the end the three calls together must have taken the whole stream, end mark included.
    EXPECT_EQ(at + used, s.size());
    all.insert(all.end(), big.begin(), big.begin() + long(got));
    EXPECT_EQ(all, data);
    qvz_dstream_free(d);
}

TEST(ApiDstream, RefusesBadArguments)
{
    qvz_dstream* d = nullptr;
    // The same decoder gets the refused calls and then the empty one at the end, which must still
    // ask for input: a refused argument does not end or spoil the stream.
    ASSERT_EQ(qvz_dstream_create(&d, 100), QVZ_OK);
    unsigned char in[4] = {0}, out[4];
    // Not zero, so that the checks after the first call show that both counts are cleared even
    // when the decoder pointer is null.
    size_t used = 7, got = 7;
    EXPECT_EQ(qvz_dstream_decode(nullptr, in, 4, &used, 0, out, 4, &got), QVZ_ERR_ARG);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(qvz_dstream_decode(d, in, 4, nullptr, 0, out, 4, &got), QVZ_ERR_ARG);
    EXPECT_EQ(qvz_dstream_decode(d, in, 4, &used, 0, out, 4, nullptr), QVZ_ERR_ARG);
    EXPECT_EQ(qvz_dstream_decode(d, nullptr, 4, &used, 0, out, 4, &got), QVZ_ERR_ARG);
    EXPECT_EQ(qvz_dstream_decode(d, in, 4, &used, 0, nullptr, 4, &got), QVZ_ERR_ARG);
    EXPECT_EQ(qvz_dstream_reset(nullptr, 1), QVZ_ERR_ARG);
    EXPECT_EQ(qvz_dstream_create(nullptr, 1), QVZ_ERR_ARG);
    if (wide_size) {
        // Cut to 32 bits this size would be 0, so a check made after the conversion would let it
        // through.
        EXPECT_EQ(qvz_dstream_reset(d, size_t(over32)), QVZ_ERR_ARG);
    }
    // Null with nothing in it is no mistake.
    EXPECT_EQ(qvz_dstream_decode(d, nullptr, 0, &used, 0, nullptr, 0, &got), QVZ_NEED_INPUT);
    qvz_dstream_free(d);
}

}  // namespace

// qvz_decode_threads against qvz_decode on outputs large enough for the
// parallel path (12 MiB), whole and damaged, on several thread counts: the
// same code, the same bytes, and the same bytes left alone past a failure
// (told apart by two fills).
TEST(ApiDecodeThreads, GivesWhatQvzDecodeGives)
{
    const size_t n = size_t(12) << 20;
    bytes data = enc_test::text(n / 2);
    bytes rec = enc_test::records(n - data.size());
    data.insert(data.end(), rec.begin(), rec.end());
    bytes good = encode(data, 1);
    struct stream_case {
        const char* what;
        bytes s;
        size_t n;
    };
    bytes mutated = good;
    // 0x5A is not zero, so the byte at three fifths of the stream is sure to change, with plenty
    // of sound stream in front of it.
    mutated[good.size() * 3 / 5] ^= 0x5A;
    // 0xAA holds the code 2 four times over, so as a flag byte it makes a group of four
    // back-references.
    bytes far = good;
    // a distance past the output's start, deep in the stream
    far[good.size() / 3] = 0xAA;
    std::vector<stream_case> cases = {
        {"whole", good, n},
        {"cut in the middle", bytes(good.begin(), good.begin() + long(good.size() / 2)), n},
        {"without the end mark", bytes(good.begin(), good.end() - 1), n},
        {"a byte less of output", good, n - 1},
        {"a byte more of output", good, n + 1},
        {"mutated", mutated, n},
        {"damaged flag byte", far, n},
    };
    for (const stream_case& c : cases) {
        // The plain decoder sets the standard, once for each fill, so that bytes left alone are
        // part of what is compared.
        bytes want0(c.n, 0x00), want1(c.n, 0xFF);
        int r = qvz_decode(c.s.data(), c.s.size(), want0.data(), c.n);
        ASSERT_EQ(qvz_decode(c.s.data(), c.s.size(), want1.data(), c.n), r);
        // 0 and 1 are included beside the real splits: every count has to give the same result,
        // and none of them is an error.
        for (unsigned threads : {0u, 1u, 2u, 5u}) {
            bytes got0(c.n, 0x00), got1(c.n, 0xFF);
            EXPECT_EQ(qvz_decode_threads(c.s.data(), c.s.size(), got0.data(), c.n, threads), r)
                << c.what << ", " << threads << " threads";
            EXPECT_EQ(qvz_decode_threads(c.s.data(), c.s.size(), got1.data(), c.n, threads), r)
                << c.what << ", " << threads << " threads";
            // Both pairs must match. With one fill only, a written byte that happened to equal the
            // fill would look the same as one left alone.
            EXPECT_TRUE(got0 == want0 && got1 == want1) << c.what << ", " << threads << " threads";
        }
    }
}

TEST(ApiDecodeThreads, RefusesWhatQvzDecodeRefuses)
{
    bytes s = encode(enc_test::text(5000), 6);
    bytes out(5000);
    if (sizeof(size_t) > 4) {
        EXPECT_EQ(qvz_decode_threads(s.data(), size_t(s.size() + over32), out.data(), out.size(), 4),
                  QVZ_ERR_ARG);
        EXPECT_EQ(qvz_decode_threads(s.data(), s.size(), out.data(), size_t(out.size() + over32), 4),
                  QVZ_ERR_ARG);
    }
    EXPECT_EQ(qvz_decode_threads(nullptr, s.size(), out.data(), out.size(), 4), QVZ_ERR_ARG);
    EXPECT_EQ(qvz_decode_threads(s.data(), s.size(), nullptr, out.size(), 4), QVZ_ERR_ARG);
    // The same buffers and thread count with nothing wrong succeed, which shows that the refusals
    // above come from the one argument changed in each.
    EXPECT_EQ(qvz_decode_threads(s.data(), s.size(), out.data(), out.size(), 4), QVZ_OK);
}
