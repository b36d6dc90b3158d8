#include "decode_whole.h"

#include <cstdio>
#include <cstring>

#include "codec/dec_qvzlz.h"
#include "common/errormes.h"
#include "common/status.h"
#include "files/entry.h"

// Through a temporary file and a rename, as the shipped path writes.
static int32_t write_output(const char* name, const uint8_t* buf, size_t len)
{
    if (plat_name_ok(name) != 0)
        return ERR_WRITE;
    plat_temp t;
    if (plat_temp_open(&t, "", 0666) != 0)
        return ERR_WRITE;
    if (len && plat_write(t.fd, buf, len) != 0) {
        plat_temp_drop(&t);
        return ERR_WRITE;
    }
    if (plat_temp_commit(&t, name, COMMIT_OVERWRITE) != 0)
        return ERR_WRITE;
    plat_close_held(t.old);
    return ST_OK;
}

int32_t decode_whole(char* dir_buf, const char* name)
{
    // 1. The base name.
    char out_name[NAME_BUF + 4];
    if (errormes(get_fname(name, nullptr, out_name, nullptr), "get_fname") != ST_OK)
        return ST_REPORTED;
    // 2. The source path.
    size_t dlen = strlen(dir_buf);
    size_t nlen = strlen(name);
    if (dlen + nlen >= PATH_BUF)
        return ERR_PATH_LONG;
    memcpy(dir_buf + dlen, name, nlen + 1);
    // 3. The source, a regular file.
    plat_fd in = plat_open_read(dir_buf, nullptr);
    if (in == -1)
        return ERR_READ;
    // 4, 5. The header.
    qvz_header h;
    int rerr;
    if (read_header(in, &h, &rerr) != ST_OK) {
        plat_close(in);
        return errormes(ERR_BAD_FILE, name);
    }
    // 6, 7. The stream; a size of 0 is a failed allocation, a short read
    // is what the decoder gets.
    uint8_t* packed = h.packed_size ? static_cast<uint8_t*>(plat_big_alloc(h.packed_size)) : nullptr;
    if (!packed) {
        plat_close(in);
        return ERR_NO_MEM;
    }
    size_t got = plat_read(in, packed, h.packed_size, &rerr);
    plat_close(in);
    // 8, 9, 10. The output buffer and the decode.
    uint8_t* out = h.unpacked_size ? static_cast<uint8_t*>(plat_big_alloc(h.unpacked_size))
                                   : nullptr;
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
    // 11 to 14. The output's name and the output.
    char base[NAME_BUF];
    memcpy(base, out_name, strlen(out_name) + 1);
    output_name(base, h.ext, out_name);
    int32_t st = write_output(out_name, out, h.unpacked_size);
    plat_big_free(out, h.unpacked_size);
    return st;
}
