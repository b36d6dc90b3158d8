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
    memcpy(h->ext, raw + 4, 4);
    h->packed_size = get_be32(raw + 8);
    h->unpacked_size = get_be32(raw + 12);

    uint32_t magic = uint32_t(raw[0]) | uint32_t(raw[1]) << 8 | uint32_t(raw[2]) << 16 |
                     uint32_t(raw[3]) << 24;
    if (magic != QVZ_MAGIC || h->packed_size > QVZ_MAX_SIZE || h->unpacked_size > QVZ_MAX_SIZE)
        return ERR_BAD_FILE;
    return ST_OK;
}

// The output replaces its name only when complete: it is written to a new
// temporary file in the current directory, with the mode "wb" gives a new
// file, and renamed over name. A failure at any step removes the temporary
// file and leaves whatever had the name as it was. Pieces of 1 MiB, as one
// write of a GiB into the page cache takes several times longer than the
// same bytes in pieces.
static int32_t write_output(const char* name, const uint8_t* buf, size_t len)
{
    // "." or "..": renaming there would fail too; the packer and qvz -t
    // judge names by this same test.
    if (plat_name_ok(name) != 0)
        return ERR_WRITE;
    plat_temp t;
    if (plat_temp_open(&t, "", 0666) != 0)
        return ERR_WRITE;
    const size_t piece = size_t(1) << 20;
    for (size_t at = 0; at < len; at += piece) {
        size_t n = len - at < piece ? len - at : piece;
        if (fwrite(buf + at, 1, n, t.f) != n) {
            plat_temp_drop(&t);
            return ERR_WRITE;
        }
    }
    return plat_temp_commit(&t, name, COMMIT_OVERWRITE) == 0 ? ST_OK : ERR_WRITE;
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

    char base[NAME_BUF];
    memcpy(base, out_name, strlen(out_name) + 1);
    output_name(base, h.ext, out_name);

    // Created in the current directory, only after a successful decode.
    int32_t st = write_output(out_name, out, h.unpacked_size);
    plat_big_free(out, h.unpacked_size);
    return st;
}
