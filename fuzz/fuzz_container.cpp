// decode_qvz on any bytes as a container file: the step that unqvz runs
// for an entry alone (decode_qvz_with), with a file decoder of its own.
//
// The input becomes in.qvz in a private directory, the current one while
// decode_qvz runs (libFuzzer's own paths may be relative). The result must
// be the one the header and the stream call for, read here directly: -1
// (reported) for a header the unpacker refuses or a stream that fails,
// -503 for a size of 0, 0 otherwise. An output file
// exists exactly when the result is 0: in.EXT, or in.dec for an unusable
// extension, holding what the reference loop decodes (unpacked_size bytes).
// Nothing else appears, and a failure leaves the source as it was.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/status.h"
#include "files/entry.h"
#include "fuzz_check.h"
#include "ref_dec.h"

typedef std::vector<uint8_t> bytes;

static const char source[] = "in.qvz";
static std::string work;   // the private directory, with a trailing '/'
static int home = -1;      // the directory the run started in

static std::vector<std::string> entries()
{
    std::vector<std::string> names;
    DIR* d = opendir(work.c_str());
    FUZZ_CHECK(d);
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

static bytes slurp(const std::string& name)
{
    bytes b;
    FILE* f = fopen((work + name).c_str(), "rb");
    FUZZ_CHECK(f);
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    FUZZ_CHECK(!ferror(f));
    fclose(f);
    return b;
}

static void remove_all()
{
    for (const std::string& n : entries())
        FUZZ_CHECK(unlink((work + n).c_str()) == 0);
}

static void leave()
{
    if (work.empty())
        return;
    remove_all();
    rmdir(work.c_str());
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_container.XXXXXX";
    FUZZ_CHECK(mkdtemp(&tmpl[0]));
    work = tmpl + "/";
    home = open(".", O_RDONLY | O_DIRECTORY);
    FUZZ_CHECK(home >= 0);
    atexit(leave);
    return 0;
}

static uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The header's extension when it is 1 to 3 bytes up to a NUL, each printable
// ASCII and none of " \ ? * < > | : /; otherwise "dec".
static std::string out_ext(const uint8_t* h)
{
    std::string e;
    for (int k = 0; k < 3 && h[4 + k]; k++) {
        unsigned char c = h[4 + k];
        if (c < 0x20 || c > 0x7E || strchr("\"\\?*<>|:/", c))
            return "dec";
        e += char(c);
    }
    return e.empty() ? "dec" : e;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    remove_all();
    FILE* f = fopen((work + source).c_str(), "wb");
    FUZZ_CHECK(f);
    FUZZ_CHECK(fwrite(data, 1, size, f) == size && fclose(f) == 0);

    // What the unpacker must do with these bytes.
    int32_t want = ST_REPORTED;   // -202, or the decoder's failure
    bytes out;
    if (size >= QVZ_HEADER_SIZE && memcmp(data, "QVZ\x02", 4) == 0 &&
        be32(data + 8) <= QVZ_MAX_SIZE && be32(data + 12) <= QVZ_MAX_SIZE) {
        uint32_t packed = be32(data + 8);
        uint32_t unpacked = be32(data + 12);
        uint32_t got = uint32_t(size - QVZ_HEADER_SIZE < packed ? size - QVZ_HEADER_SIZE : packed);
        // A stream yields at most 140 bytes for 9 (a flag byte and four
        // 35-byte back-references): past that it must fail, and the
        // reference needs no room of up to 1 GiB to say so.
        if (packed == 0 || unpacked == 0) {
            want = ERR_NO_MEM;
        } else if (unpacked <= uint64_t(got) * 16 + 140) {
            out.resize(unpacked);
            if (ref_dec_qvzlz(data + QVZ_HEADER_SIZE, out.data(), got, unpacked) == ST_OK)
                want = ST_OK;
        }
    }

    // The driver's directory buffer: 256 bytes, holding the bare prefix.
    char* dir = new char[PATH_BUF];
    dir[0] = '\0';
    FUZZ_CHECK(chdir(work.c_str()) == 0);
    int32_t r = decode_qvz(dir, source);
    FUZZ_CHECK(fchdir(home) == 0);
    delete[] dir;
    FUZZ_CHECK(r == want);

    std::vector<std::string> now = entries();
    if (r != ST_OK) {
        FUZZ_CHECK(now.size() == 1 && now[0] == source);
        FUZZ_CHECK(slurp(source) == bytes(data, data + size));
        return 0;
    }
    // A source whose output name is its own is replaced by its content.
    std::string name = std::string("in.") + out_ext(data);
    if (name == source) {
        FUZZ_CHECK(now.size() == 1 && now[0] == source);
    } else {
        FUZZ_CHECK(now.size() == 2 && (now[0] == name || now[1] == name));
        FUZZ_CHECK(slurp(source) == bytes(data, data + size));
    }
    FUZZ_CHECK(slurp(name) == out);
    return 0;
}
