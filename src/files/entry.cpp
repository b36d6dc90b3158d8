#include "files/entry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/dec_qvzlz.h"
#include "common/errormes.h"
#include "common/status.h"

int32_t read_header(plat_fd fd, qvz_header* h, int* err)
{
    uint8_t raw[QVZ_HEADER_SIZE];
    if (plat_read(fd, raw, QVZ_HEADER_SIZE, err) != QVZ_HEADER_SIZE)
        return QVZ_ERR_SHORT;
    return parse_header(raw, h);
}

static void fail_with(unpack_result* r, int32_t code, int err)
{
    r->code = code;
    r->err = err;
}

void unpack_entry(fdec* w, const char* dir, const char* name, unpack_result* r)
{
    r->inner = ST_OK;
    r->inner_label = nullptr;
    r->code = ST_OK;
    r->err = 0;
    r->have_out = false;
    r->in_place = false;
    r->have_src = false;
    r->placed = false;
    r->path[0] = '\0';

    // The steps and codes of decode_qvz, in its order.
    int32_t st = get_fname(name, nullptr, r->out_name, nullptr);
    if (st != ST_OK) {
        r->inner = st;
        r->inner_label = "get_fname";
        r->code = ST_REPORTED;
        return;
    }
    size_t dlen = strlen(dir);
    size_t nlen = strlen(name);
    if (dlen + nlen >= PATH_BUF) {
        r->code = ERR_PATH_LONG;
        return;
    }
    memcpy(r->path, dir, dlen);
    memcpy(r->path + dlen, name, nlen + 1);

    plat_fd in = plat_open_read(r->path, &r->src);
    if (in == -1) {
        fail_with(r, ERR_READ, errno);
        return;
    }
    r->have_src = true;
    qvz_header h;
    int rerr;
    if (read_header(in, &h, &rerr) != ST_OK) {
        plat_close(in);
        r->inner = ERR_BAD_FILE;
        r->inner_label = name;
        r->code = ST_REPORTED;
        return;
    }
    // A whole-file decode could not allocate a buffer of 0 bytes.
    if (h.packed_size == 0 || h.unpacked_size == 0) {
        plat_close(in);
        r->code = ERR_NO_MEM;
        return;
    }
    if (!w) {
        plat_close(in);
        fail_with(r, ERR_NO_MEM, ENOMEM);
        return;
    }
    char base[NAME_BUF];
    memcpy(base, r->out_name, strlen(r->out_name) + 1);
    output_name(base, h.ext, r->out_name);

    // Without a temporary file the stream is still decoded to the end: a
    // stream that fails reports the decoder's code, not -602. A name the
    // unpacker cannot create ("..") fails as its rename would.
    bool creatable = plat_name_ok(r->out_name) == 0;
    bool have_temp = creatable && plat_temp_open(&r->out, "", 0666) == 0;
    int terr = creatable ? errno : 0;
    fdec_io io;
    int32_t dr = fdec_run(w, in, &h, have_temp ? r->out.fd : -1, &io);
    plat_close(in);
    if (dr != ST_OK) {
        if (have_temp)
            plat_temp_drop(&r->out);
        r->inner = dr;
        r->inner_label = "dec_qvzlz";
        r->code = ST_REPORTED;
    } else if (!have_temp) {
        // As "wb" would, an existing file is written over where the
        // directory takes no new file; not for want of a resource, which
        // a second try may have.
        r->in_place = creatable && !plat_short_of(terr);
        fail_with(r, ERR_WRITE, terr);
    } else if (io.werr != 0) {
        plat_temp_drop(&r->out);
        fail_with(r, ERR_WRITE, io.werr);
    } else if (plat_temp_close(&r->out) != 0) {
        // Every byte written and closed here, so that the commit only
        // renames; a failure removed the file.
        fail_with(r, ERR_WRITE, errno ? errno : EIO);
    } else {
        r->have_out = true;
    }
}

// Writes data to fd in pieces of 1 MiB (one write of a GiB into the page
// cache takes several times longer); 0 or errno.
static int write_all(plat_fd fd, const uint8_t* data, size_t len)
{
    const size_t piece = size_t(1) << 20;
    for (size_t at = 0; at < len; at += piece) {
        size_t n = len - at < piece ? len - at : piece;
        if (plat_write(fd, data + at, n) != 0)
            return errno ? errno : EIO;
    }
    return 0;
}

// A source that is its own output, in place: read and decoded whole before
// the file is emptied, as decode_qvz does. 0 or errno.
static int rewrite_self(plat_fd in, const qvz_header* h, unpack_result* r)
{
    uint8_t* packed = static_cast<uint8_t*>(plat_big_alloc(h->packed_size));
    uint8_t* out = static_cast<uint8_t*>(plat_big_alloc(h->unpacked_size));
    int err = ENOMEM;
    if (packed && out) {
        int rerr;
        size_t got = plat_read(in, packed, h->packed_size, &rerr);
        err = EIO;
        if (dec_qvzlz(packed, out, uint32_t(got), h->unpacked_size) == ST_OK) {
            plat_fd f = plat_open_in_place(r->out_name, &r->placed_id);
            r->placed = f != -1;
            err = f != -1 ? write_all(f, out, h->unpacked_size) : errno;
            if (plat_close(f) != 0 && !err)
                err = errno ? errno : EIO;
        }
    }
    plat_big_free(packed, h->packed_size);
    plat_big_free(out, h->unpacked_size);
    return err;
}

// The output over the existing file, as "wb" writes it: emptied, then the
// stream decoded once more from the source straight into it. The old risk
// of "wb", for this case alone: a source that changes between the two
// decodes leaves the file cut. 0 or errno; r->placed when the file was
// opened to be written.
static int write_in_place(unpack_result* r, fdec* w)
{
    bool self = plat_same_file(r->path, r->out_name) != 0;
    plat_fd in = plat_open_read(r->path, nullptr);
    if (in == -1)
        return errno;
    qvz_header h;
    int err = EIO;
    int rerr;
    plat_fd f;
    if (read_header(in, &h, &rerr) != ST_OK || h.packed_size == 0 || h.unpacked_size == 0) {
        err = EIO;
    } else if (self) {
        err = rewrite_self(in, &h, r);
    } else if ((f = plat_open_in_place(r->out_name, &r->placed_id)) != -1) {
        r->placed = true;
        fdec_io io;
        err = fdec_run(w, in, &h, f, &io) != ST_OK ? EIO : io.werr;
        if (plat_close(f) != 0 && !err)
            err = errno ? errno : EIO;
    } else {
        err = errno;
    }
    plat_close(in);
    return err;
}

void unpack_commit(unpack_result* r, fdec* w)
{
    r->held = -1;
    if (r->have_out) {
        r->have_out = false;
        if (plat_temp_commit(&r->out, r->out_name, COMMIT_OVERWRITE) != 0) {
            fail_with(r, ERR_WRITE, errno);
        } else {
            r->held = r->out.old;
            r->placed = r->out.placed != 0;
            r->placed_id = r->out.placed_id;
        }
    } else if (r->in_place) {
        r->in_place = false;
        int err = w ? write_in_place(r, w) : ENOMEM;
        fail_with(r, err ? int32_t(ERR_WRITE) : int32_t(ST_OK), err);
    }
}

int unpack_short(const unpack_result* r)
{
    bool coded = r->code == ERR_NO_MEM || r->code == ERR_READ || r->code == ERR_WRITE;
    return coded && plat_short_of(r->err);
}

int32_t unpack_print(unpack_result* r)
{
    if (r->have_out) {
        r->have_out = false;
        plat_temp_drop(&r->out);
    }
    if (r->inner != ST_OK)
        errormes(r->inner, r->inner_label);
    return errormes(r->code, "decode_qvz");
}

int32_t decode_qvz_with(fdec* w, char* dir_buf, const char* name)
{
    unpack_result r;
    unpack_entry(w, dir_buf, name, &r);
    unpack_commit(&r, w);
    plat_close_held(r.held);
    // The source path stays in the buffer, as it always has; a prefix and
    // name of 256 bytes or more leave it as it was.
    size_t dlen = strlen(dir_buf);
    size_t nlen = strlen(name);
    if (r.inner != ERR_NAME_LONG && r.inner != ERR_PATH_LONG && dlen + nlen < PATH_BUF)
        memcpy(dir_buf + dlen, name, nlen + 1);
    if (r.inner != ST_OK) {
        unpack_print(&r);
        return ST_REPORTED;
    }
    return r.code;
}

int32_t decode_qvz(char* dir_buf, const char* name)
{
    fdec* w = fdec_new();
    int32_t r = decode_qvz_with(w, dir_buf, name);
    fdec_free(w);
    return r;
}
