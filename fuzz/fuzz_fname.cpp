// split_path and check_ext on any bytes.
//
// The path is the input up to its first NUL, in a heap block of exactly its
// length and NUL; a path of 256 bytes or more is its first 256 bytes with no
// NUL, which the bounded scan must not read past. Each output asked for sits
// in a heap block of exactly its buffer's size (256, 64, 16). Under each
// rule set, for every choice of outputs: the result follows the failure
// order -501, -101, -103, -102 with the limits applying only to outputs
// asked for, and on success the pieces are the path's: dir + name, then
// "." + ext when the last component has a dot, is the path, cut at the last
// separator (or a drive designator) and at the last dot after it, where a
// lead byte takes the next byte with it.
//
// check_ext gets the input's first count bytes in a block of exactly count
// bytes, for each count up to 24, and must agree with its rule read
// directly.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/status.h"
#include "common/paths.h"
#include "fuzz_check.h"
#include "path_rules_test.h"   // tests/support: the rules of each platform

// An output block of exactly the buffer's size, filled with a marker.
struct piece {
    char* p = nullptr;
    size_t cap;
    piece(bool asked, size_t c) : cap(c)
    {
        if (asked) {
            p = new char[c];
            memset(p, 0x7F, c);
        }
    }
    ~piece() { delete[] p; }
    piece(const piece&) = delete;
    piece& operator=(const piece&) = delete;
    // What was written: a string that ends within the block.
    std::string str() const
    {
        size_t n = strnlen(p, cap);
        FUZZ_CHECK(n < cap);
        return std::string(p, n);
    }
};

static void check_split(const std::string& s, bool whole, const path_rules& rules)
{
    // The caller's block: the string and its NUL, or 256 bytes and no NUL.
    size_t blk = whole ? s.size() + 1 : PATH_BUF;
    char* path = new char[blk];
    memcpy(path, s.data(), whole ? s.size() + 1 : PATH_BUF);

    for (int ask = 0; ask < 8; ask++) {
        piece dir(ask & 1, PATH_BUF), name(ask & 2, NAME_BUF), ext(ask & 4, EXT_BUF);
        FUZZ_CHECK(split_path(nullptr, dir.p, name.p, ext.p, &rules) == ERR_BAD_ARG);
        if (!whole)
            FUZZ_CHECK(split_path(path, dir.p, name.p, ext.p, &rules) == ERR_PATH_LONG);
    }
    if (!whole) {
        delete[] path;
        return;
    }

    // The directory part alone cannot fail below 256 bytes.
    size_t n = s.size();
    std::string d;
    {
        piece dir(true, PATH_BUF);
        FUZZ_CHECK(split_path(path, dir.p, nullptr, nullptr, &rules) == ST_OK);
        d = dir.str();
    }
    FUZZ_CHECK(s.compare(0, d.size(), d) == 0);

    // Where characters start: a lead byte and the byte after it are one.
    std::vector<bool> starts(n, false);
    for (size_t k = 0; k < n; k++) {
        starts[k] = true;
        if (rules.is_lead && rules.is_lead(static_cast<unsigned char>(s[k])) && k + 1 < n)
            k++;
    }
    auto is_sep = [&](size_t k) { return starts[k] && strchr(rules.seps, s[k]); };

    // The directory part ends with a separator, or is a drive designator,
    // or is empty; the rest holds no separator.
    bool drive = rules.drive && n >= 2 &&
                 ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':';
    FUZZ_CHECK(d.empty() || is_sep(d.size() - 1) || (drive && d.size() == 2));
    FUZZ_CHECK(!drive || d.size() >= 2);
    size_t dot = n;
    for (size_t k = d.size(); k < n; k++) {
        FUZZ_CHECK(!is_sep(k));
        if (starts[k] && s[k] == '.')
            dot = k;
    }
    std::string want_name = s.substr(d.size(), dot - d.size());
    std::string want_ext = dot < n ? s.substr(dot + 1) : "";

    for (int ask = 0; ask < 8; ask++) {
        piece dir(ask & 1, PATH_BUF), name(ask & 2, NAME_BUF), ext(ask & 4, EXT_BUF);
        int32_t want = ST_OK;
        if (ext.p && want_ext.size() >= EXT_BUF)
            want = ERR_EXT_LONG;
        else if (name.p && want_name.size() >= NAME_BUF)
            want = ERR_NAME_LONG;
        FUZZ_CHECK(split_path(path, dir.p, name.p, ext.p, &rules) == want);
        if (want != ST_OK)
            continue;
        if (dir.p)
            FUZZ_CHECK(dir.str() == d);
        if (name.p)
            FUZZ_CHECK(name.str() == want_name);
        if (ext.p)
            FUZZ_CHECK(ext.str() == want_ext);
        // The pieces put back together.
        if (ask == 7)
            FUZZ_CHECK(dir.str() + name.str() + (dot < n ? "." + ext.str() : "") == s);
    }
    delete[] path;
}

// 0 when the first count bytes hold a NUL after 1 or more bytes, each of
// them printable ASCII and none of " \ ? * < > | : /.
static int32_t ext_rule(const uint8_t* s, uint32_t count)
{
    uint32_t len = 0;
    while (len < count && s[len] != 0)
        len++;
    if (len == 0 || len == count)
        return -1;
    for (uint32_t k = 0; k < len; k++)
        if (s[k] < 0x20 || s[k] > 0x7E || strchr("\"\\?*<>|:/", s[k]))
            return -1;
    return ST_OK;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t n = strnlen(reinterpret_cast<const char*>(data), size);
    bool whole = n < PATH_BUF;
    std::string s(reinterpret_cast<const char*>(data), whole ? n : PATH_BUF);
    for (const path_rules* rules : {&posix, &win_1252, &win_932})
        check_split(s, whole, *rules);

    FUZZ_CHECK(check_ext(nullptr, 4) == ERR_BAD_ARG);
    for (uint32_t count = 0; count <= 24 && count <= size; count++) {
        char* blk = new char[count];
        memcpy(blk, data, count);
        FUZZ_CHECK(check_ext(blk, count) == ext_rule(data, count));
        delete[] blk;
    }
    return 0;
}
