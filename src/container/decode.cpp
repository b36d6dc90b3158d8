#include <cstdlib>
#include <cstring>

#include "cli/errormes.h"
#include "cli/status.h"
#include "codec/dec_qvzlz.h"
#include "container/qvz.h"

static uint32_t get_be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

int32_t parse_header(const uint8_t raw[QVZ_HEADER_SIZE], qvz_header* h)
{
    memcpy(h->magic, raw, 4);
    memcpy(h->ext, raw + 4, 4);
    h->packed_size = get_be32(raw + 8);
    h->unpacked_size = get_be32(raw + 12);

    uint32_t magic = uint32_t(raw[0]) | uint32_t(raw[1]) << 8 | uint32_t(raw[2]) << 16 |
                     uint32_t(raw[3]) << 24;
    if (magic != QVZ_MAGIC || h->packed_size > QVZ_MAX_SIZE || h->unpacked_size > QVZ_MAX_SIZE)
        return ERR_BAD_FILE;
    return ST_OK;
}

// A write counts only when every byte reached the file: a full disk shows
// in fwrite, or only in the flush of the last buffered bytes. Pieces of
// 1 MiB, as one write of a GiB into the page cache takes several times
// longer than the same bytes in pieces.
static bool write_all(FILE* f, const uint8_t* buf, size_t len)
{
    const size_t piece = size_t(1) << 20;
    bool ok = true;
    for (size_t at = 0; ok && at < len; at += piece) {
        size_t n = len - at < piece ? len - at : piece;
        ok = fwrite(buf + at, 1, n, f) == n;
    }
    ok = fflush(f) == 0 && ok;
    ok = !ferror(f) && ok;
    ok = fclose(f) == 0 && ok;
    return ok;
}

int32_t decode_qvz(char* dir_buf, const char* name)
{
    // Base name (63 bytes at most), '.', extension (3 at most), NUL.
    char out_name[NAME_BUF + 4];
    if (errormes(get_fname(name, nullptr, out_name, nullptr), "get_fname") != ST_OK)
        return ST_REPORTED;

    size_t dlen = strlen(dir_buf);
    size_t nlen = strlen(name);
    if (dlen + nlen >= PATH_BUF)
        return ERR_PATH_LONG;
    memcpy(dir_buf + dlen, name, nlen + 1);

    FILE* in = plat_open_read(dir_buf);
    if (!in)
        return ERR_READ;

    uint8_t raw[QVZ_HEADER_SIZE];
    qvz_header h;
    if (fread(raw, QVZ_HEADER_SIZE, 1, in) != 1 || parse_header(raw, &h) != ST_OK) {
        fclose(in);
        return errormes(ERR_BAD_FILE, name);
    }

    // A size of 0 counts as a failed allocation. Both buffers come from the
    // platform's allocator for whole files (huge pages where it can).
    uint8_t* packed =
        h.packed_size ? static_cast<uint8_t*>(plat_big_alloc(h.packed_size)) : nullptr;
    if (!packed) {
        fclose(in);
        return ERR_NO_MEM;
    }
    // A short file is not rejected here: the decoder is told what arrived.
    size_t got = fread(packed, 1, h.packed_size, in);
    fclose(in);

    uint8_t* out =
        h.unpacked_size ? static_cast<uint8_t*>(plat_big_alloc(h.unpacked_size)) : nullptr;
    if (!out) {
        plat_big_free(packed, h.packed_size);
        return ERR_NO_MEM;
    }
    int32_t r = errormes(dec_qvzlz(packed, out, uint32_t(got), h.unpacked_size), "dec_qvzlz");
    plat_big_free(packed, h.packed_size);
    if (r != ST_OK) {
        plat_big_free(out, h.unpacked_size);
        return ST_REPORTED;
    }

    // An unusable extension in the header gives "dec", silently.
    size_t blen = strlen(out_name);
    out_name[blen++] = '.';
    h.ext[3] = '\0';
    const char* ext = check_ext(h.ext, 4) == ST_OK ? h.ext : "dec";
    memcpy(out_name + blen, ext, strlen(ext) + 1);

    // Created in the current directory, only after a successful decode.
    FILE* f = plat_open_write(out_name);
    if (!f) {
        plat_big_free(out, h.unpacked_size);
        return ERR_WRITE;
    }
    bool ok = write_all(f, out, h.unpacked_size);
    plat_big_free(out, h.unpacked_size);
    return ok ? ST_OK : ERR_WRITE;
}
