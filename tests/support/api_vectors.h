// The hand-made cases of the library's unit tests, stated once: the unit
// tests run them (test_dec_qvzlz.cpp, test_api.cpp), and js_vectors writes
// them out for the tests of the JavaScript package, which must give the
// same results. Each row: what it shows, the input, the expected result.
#ifndef UNQVZ_API_VECTORS_H
#define UNQVZ_API_VECTORS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/status.h"
#include "qvz/qvz.h"

namespace vectors {

// Builds inputs paired with the results they must give, at three levels: bare streams, headers,
// and whole containers. The first two tables are fixed, while the third is derived from a
// container the caller supplies, so its expectations hold only if that container is sound. Header
// bytes in both the header and container tables come from one builder that checks nothing, which
// lets rows carry sizes and magics a reader must refuse. Several rows hold two faults at once and
// so pin down which one is reported.
typedef std::vector<uint8_t> bytes;

// Appends whole copies of unit, so {0x61, 0x62} taken 6 times gives 12 bytes; times 0 gives an
// empty vector.
inline bytes repeat(const bytes& unit, size_t times)
{
    bytes v;
    for (size_t k = 0; k < times; k++)
        v.insert(v.end(), unit.begin(), unit.end());
    return v;
}

// A container header, each field as given.
inline bytes header(const char magic[4], const char ext[4], uint32_t packed, uint32_t unpacked)
{
    // The result is 4 + 4 + 4 + 4 = 16 bytes. Sizes are not checked here, because the tables need
    // values past the limit.
    bytes h;
    // Exactly four bytes are read from each array and a NUL does not stop the copy, so "txt"
    // supplies its terminator as the fourth byte, while the terminator of "QVZ\x01" is left out.
    for (int k = 0; k < 4; k++)
        h.push_back(uint8_t(magic[k]));
    for (int k = 0; k < 4; k++)
        h.push_back(uint8_t(ext[k]));
    // Packed comes first, each size with its high byte first: 200 becomes 00 00 00 C8. The cast
    // keeps the low 8 bits of each shift.
    for (uint32_t v : {packed, unpacked})
        for (int s = 24; s >= 0; s -= 8)
            h.push_back(uint8_t(v >> s));
    return h;
}

// Four bytes with no terminator, so it must not be passed to string functions.
const char good_magic[4] = {'Q', 'V', 'Z', 2};

// Streams decoded into exactly dstlen bytes: the result, and what the
// output holds then (on a failure, the output of the commands before the
// failing one).
struct stream_vector {
    const char* what;
    bytes stream;
    uint32_t dstlen;
    // An ST_ or ERR_ code of the stream decoder; the header and container rows use the QVZ_ codes
    // instead.
    int32_t result;
    bytes out;
};

// The rows are built on the first call and live until the program ends, so callers may keep the
// reference.
inline const std::vector<stream_vector>& stream_vectors()
{
    static const bytes ab6 = repeat({0x61, 0x62}, 6);
    static const bytes hello = {'h', 'e', 'l', 'l', 'o', ' ', 'h', 'e', 'l', 'l', 'o', ' ',
                                'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
    // One stream is run at three sizes: its run of 2 and reference of 10 make 12 bytes. With
    // dstlen 12 it succeeds; with 11 the reference does not fit and only the run's 2 bytes stand;
    // with 13 all 12 bytes come out before the overrun.
    static const std::vector<stream_vector> rows = {
        {"end mark alone", {0x00}, 0, ST_OK, {}},
        {"one literal, skip 0, end", {0x01, 0x41, 0x00, 0x00}, 1, ST_OK, {0x41}},
        {"four literals fill the group", {0x55, 0x41, 0x42, 0x43, 0x44, 0x00}, 4, ST_OK,
         {0x41, 0x42, 0x43, 0x44}},
        // run "ab", ref D=2 L=10, skip 0, end
        {"overlapping back-reference repeats a pattern",
         {0x0B, 0x02, 0x61, 0x62, 0x00, 0x26, 0x00, 0x00}, 12, ST_OK, ab6},
        // literal, ref D=1 L=35, skip 0, end
        {"distance 1 repeats the last byte", {0x09, 0x41, 0x00, 0x1F, 0x00, 0x00}, 36, ST_OK,
         bytes(36, 0x41)},
        // run "hello ", ref D=6 L=12, run "world", skip 0, end
        {"text with a run after a reference",
         {0x3B, 0x06, 'h', 'e', 'l', 'l', 'o', ' ', 0x00, 0xA8, 0x05, 'w', 'o', 'r', 'l', 'd',
          0x00, 0x00},
         23, ST_OK, hello},
        {"reference as the fourth command", {0x95, 0x41, 0x42, 0x43, 0x00, 0x20, 0x00}, 7, ST_OK,
         {0x41, 0x42, 0x43, 0x42, 0x43, 0x42, 0x43}},
        {"skip ends the group before a run code", {0x31, 0x41, 0x02, 0x58, 0x59, 0x00}, 1, ST_OK,
         {0x41}},
        {"zero flag before the output is full is a skip",
         {0x00, 0x02, 0xAA, 0xBB, 0x01, 0x41, 0x00, 0x00}, 1, ST_OK, {0x41}},
        {"empty literal run when the output is full", {0x03, 0x00, 0x00, 0x00}, 0, ST_OK, {}},
        {"nonzero flag when the output is full is decoded", {0xFC, 0x00, 0x00}, 0, ST_OK, {}},
        {"bytes after the end mark are not read", {0x00, 0x00, 0x00, 0x00}, 0, ST_OK, {}},

        {"no input", {}, 0, ERR_OVERRUN, {}},
        {"zero flag with output to fill, no count byte", {0x00}, 1, ERR_OVERRUN, {}},
        {"skip finds only its count byte", {0x01, 0x41, 0x00}, 1, ERR_OVERRUN, {0x41}},
        {"stream cut before the end mark", {0x55, 0x41, 0x42, 0x43, 0x44}, 4, ERR_OVERRUN,
         {0x41, 0x42, 0x43}},
        {"last literal byte is the last input byte", {0x03, 0x02, 0x41, 0x42}, 2, ERR_OVERRUN, {}},
        {"run fits, then the skip lacks a byte", {0x03, 0x02, 0x41, 0x42, 0x00}, 2, ERR_OVERRUN,
         {0x41, 0x42}},
        {"reference as the first command", {0x02, 0x00, 0x00, 0x00}, 4, ERR_BAD_REF, {}},
        {"distance 3 at position 2", {0x0B, 0x02, 0x61, 0x62, 0x00, 0x46, 0x00, 0x00}, 12,
         ERR_BAD_REF, {0x61, 0x62}},
        {"reference past dstlen writes nothing", {0x0B, 0x02, 0x61, 0x62, 0x00, 0x26, 0x00, 0x00},
         11, ERR_OVERRUN, {0x61, 0x62}},
        {"distance test before the length test",
         {0x0B, 0x02, 0x61, 0x62, 0x00, 0x46, 0x00, 0x00}, 11, ERR_BAD_REF, {0x61, 0x62}},
        {"dstlen one more than the stream gives",
         {0x0B, 0x02, 0x61, 0x62, 0x00, 0x26, 0x00, 0x00}, 13, ERR_OVERRUN, ab6},
        {"skip lands on the end of the input", {0x00, 0x01, 0x00}, 1, ERR_OVERRUN, {}},
    };
    return rows;
}

// Headers read from their first len bytes, at each limit.
struct header_vector {
    const char* what;
    bytes raw;
    // Given apart from raw's size, since it can be smaller: the "15 bytes" row holds 16 bytes but
    // offers 15.
    size_t len;
    int result;
};

inline std::vector<header_vector> header_vectors()
{
    const char ext[4] = {'t', 'x', 't', 0};
    bytes ok = header(good_magic, ext, 100, 200);
    bytes longer = ok;
    // Grows a copy to 20 bytes; ok must stay at 16 for the rows and the loop below.
    longer.insert(longer.end(), {1, 2, 3, 4});
    // The rows with two faults fix the order of the tests: length before magic, and magic before
    // sizes.
    std::vector<header_vector> rows = {
        {"16 bytes", ok, 16, QVZ_OK},
        {"with the stream after it", longer, longer.size(), QVZ_OK},
        {"15 bytes", ok, 15, QVZ_ERR_SHORT},
        {"no bytes", ok, 0, QVZ_ERR_SHORT},
        {"packed at the limit", header(good_magic, ext, QVZ_MAX_SIZE, 1), 16, QVZ_OK},
        {"packed one over", header(good_magic, ext, QVZ_MAX_SIZE + 1, 1), 16, QVZ_ERR_SIZE},
        {"unpacked at the limit", header(good_magic, ext, 1, QVZ_MAX_SIZE), 16, QVZ_OK},
        {"unpacked one over", header(good_magic, ext, 1, QVZ_MAX_SIZE + 1), 16, QVZ_ERR_SIZE},
        {"both at the top", header(good_magic, ext, 0xFFFFFFFF, 0xFFFFFFFF), 16, QVZ_ERR_SIZE},
        {"sizes of 0", header(good_magic, ext, 0, 0), 16, QVZ_OK},
        {"version 1", header("QVZ\x01", ext, 1, 1), 16, QVZ_ERR_MAGIC},
        {"wrong magic before a size over",
         header("QVZ\x03", ext, QVZ_MAX_SIZE + 1, 1), 16, QVZ_ERR_MAGIC},
        {"too short before a wrong magic", header("ZVQ\x02", ext, 1, 1), 15, QVZ_ERR_SHORT},
    };
    for (int k = 0; k < 4; k++) {
        // A fresh copy each round, so exactly one magic byte is wrong in each of the four rows.
        bytes b = ok;
        // Flips one bit, which always changes the byte: 'Q' (0x51) becomes 'q' (0x71), and the
        // final 2 becomes 0x22.
        b[size_t(k)] ^= 0x20;
        rows.push_back({"a magic byte changed", b, 16, QVZ_ERR_MAGIC});
    }
    return rows;
}

// Whole containers made from c, a container whose stream decodes to n
// bytes, each unpacked into cap bytes of room.
struct unpack_vector {
    const char* what;
    bytes c;
    // Independent of the unpacked size in the header, so that too much and too little room can
    // both be tried.
    size_t cap;
    int result;
};

// c must be longer than its header, or the subtraction below wraps. n must be at least 2: with n
// of 1, the row a byte short would declare size 0, which another row expects to fail as
// QVZ_ERR_EMPTY.
inline std::vector<unpack_vector> unpack_vectors(const bytes& c, uint32_t n)
{
    const uint32_t packed = uint32_t(c.size() - QVZ_HEADER_SIZE);
    bytes stream(c.begin() + QVZ_HEADER_SIZE, c.end());
    // Puts any pair of sizes before any stream, whether or not they agree with it.
    auto with = [&](uint32_t p, uint32_t u, const bytes& s) {
        bytes v = header(good_magic, "txt", p, u);
        v.insert(v.end(), s.begin(), s.end());
        return v;
    };
    bytes junk = c;
    // The header is left alone, so its packed size still ends where the real stream does.
    junk.insert(junk.end(), 100, 0xFF);
    // The header still declares the full packed size, one byte more than is left.
    bytes cut(c.begin(), c.end() - 1);
    bytes bad_magic = c;
    bad_magic[3] = 1;
    // Declaring 10 bytes too many still succeeds because the stream itself is complete, whereas
    // losing its last byte fails. The row with n + 1 unpacked also gets n + 1 of room, so that the
    // data and not the room is at fault.
    return {
        {"as packed", c, n, QVZ_OK},
        {"into more room", c, n + 100, QVZ_OK},
        {"bytes after the stream", junk, n, QVZ_OK},
        {"a header that says more than there is", with(packed + 10, n, stream), n, QVZ_OK},
        {"the stream cut by a byte", cut, n, QVZ_ERR_DATA},
        {"a packed size a byte short", with(packed - 1, n, stream), n, QVZ_ERR_DATA},
        {"an unpacked size a byte short", with(packed, n - 1, stream), n, QVZ_ERR_DATA},
        {"an unpacked size a byte over", with(packed, n + 1, stream), n + 1, QVZ_ERR_DATA},
        {"a reference before the output", with(5, 10, {0x02, 0, 0, 0, 0}), 10, QVZ_ERR_REF},
        {"room a byte short", c, n - 1, QVZ_ERR_ROOM},
        {"15 bytes", bytes(c.begin(), c.begin() + 15), n, QVZ_ERR_SHORT},
        {"a wrong magic", bad_magic, n, QVZ_ERR_MAGIC},
        {"an unpacked size over the limit", with(packed, QVZ_MAX_SIZE + 1, stream), n,
         QVZ_ERR_SIZE},
        {"a packed size of 0", with(0, n, stream), n, QVZ_ERR_EMPTY},
        {"an unpacked size of 0", with(packed, 0, stream), n, QVZ_ERR_EMPTY},
    };
}

}  // namespace vectors

#endif
