/* A program on the installed library: packs a buffer at a few levels,
 * reads back the header it wrote, decodes the stream whole and in small
 * pieces, joins segments made one by one, and checks that damaged input
 * gives the right code and text. Exit status 0 when every check holds. */
#include <qvz/qvz.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Failed checks and failed allocations in the helpers add to this count and the run goes on, so
   one run shows every failure it reaches; main turns a nonzero count into exit status 1. */
static int failures = 0;

/* The do-while makes the macro one statement, usable in an unbraced if. It does not leave the
   caller, so the lines after a failed check still run. */
#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                    \
        }                                                                  \
    } while (0)

/* Both arguments are copied first because they are mostly calls that write buffers: the message
   uses the values several times, but each call must run once. The got side runs before the want
   side. */
#define CHECK_CODE(got, want)                                               \
    do {                                                                    \
        int got_ = (got), want_ = (want);                                   \
        if (got_ != want_) {                                                \
            fprintf(stderr, "%s:%d: %s gave %d (%s), not %d (%s)\n", __FILE__, __LINE__, #got, \
                    got_, qvz_strerror(got_), want_, qvz_strerror(want_));  \
            failures++;                                                     \
        }                                                                   \
    } while (0)

/* Text with repeats, then bytes that do not repeat: both kinds of command. */
static unsigned char* make_data(size_t n)
{
    static const char* words[] = {"asset ", "texture ", "mesh ", "level ", "sound ", "\n"};
    unsigned char* d = malloc(n);
    uint32_t seed = 12345;
    size_t at = 0;
    if (!d)
        return NULL;
    while (at < n) {
        /* The seed is fixed and the 32-bit product wraps, so each run packs the same bytes and a
           failure can be repeated. */
        seed = seed * 1664525u + 1013904223u;
        if (at < n / 2) {
            /* The high half is used because the low bits of such a generator repeat after short
               periods. The 6 must stay equal to the number of words. */
            const char* w = words[(seed >> 16) % 6];
            size_t k = strlen(w);
            /* Cuts a word that would pass the end of the buffer. This matters only for a tiny n:
               with n = 4 the first word is cut to 4 bytes. */
            if (k > n - at)
                k = n - at;
            memcpy(d + at, w, k);
            at += k;
        } else {
            d[at++] = (unsigned char)(seed >> 24);
        }
    }
    return d;
}

/* The stream in pieces of in_piece bytes, the output into a buffer of
 * out_piece bytes; gives the decoder's last result and checks the bytes. */
static int decode_in_pieces(const unsigned char* s, size_t len, const unsigned char* want,
                            size_t n, size_t in_piece, size_t out_piece, size_t* handed)
{
    qvz_dstream* d;
    unsigned char* buf = malloc(out_piece);
    size_t at = 0;
    int r = qvz_dstream_create(&d, n);
    *handed = 0;
    if (r != QVZ_OK || !buf) {
        free(buf);
        return r != QVZ_OK ? r : QVZ_ERR_MEMORY;
    }
    for (;;) {
        size_t k = len - at < in_piece ? len - at : in_piece;
        size_t used, got;
        /* The last-piece flag is set when this piece reaches the end of the stream. With len 10
           and pieces of 4 fully used, the calls offer 4, 4 and 2 bytes, and only the third sets
           it. Once the input is used up, k is 0 and the flag stays set while output is still being
           drained. */
        r = qvz_dstream_decode(d, s + at, k, &used, at + k == len, buf, out_piece, &got);
        /* Bytes the decoder did not use are offered again in the next piece. */
        at += used;
        /* The bytes are checked before r is looked at, so output handed over along with an error
           must be right too. The size test comes first and keeps memcmp inside want. */
        if (*handed + got > n || memcmp(buf, want + *handed, got) != 0) {
            fprintf(stderr, "pieces of %zu/%zu: wrong bytes at %zu\n", in_piece, out_piece,
                    *handed);
            failures++;
            break;
        }
        *handed += got;
        if (r != QVZ_NEED_INPUT && r != QVZ_NEED_OUTPUT)
            break;
    }
    qvz_dstream_free(d);
    free(buf);
    return r;
}

static void round_trip(const unsigned char* data, size_t n, int level)
{
    size_t cap = qvz_pack_bound(n), len = 0, got = 0, handed = 0;
    unsigned char* c = malloc(cap);
    unsigned char* out = malloc(n);
    qvz_header h;
    char name[80];
    /* Pairs of input piece and output piece, in bytes: both minimal, input much smaller than
       output, the reverse, and both large. */
    const size_t cuts[][2] = {{1, 1}, {5, 3000}, {4096, 17}, {100000, 100000}};
    size_t k;
    if (!c || !out) {
        failures++;
        free(c);
        free(out);
        return;
    }
    printf("level %d: ", level);
    CHECK_CODE(qvz_pack(data, n, "bin", level, c, cap, &len), QVZ_OK);
    CHECK_CODE(qvz_parse_header(c, len, &h), QVZ_OK);
    /* Four bytes, so the terminating zero of the extension is compared as well. */
    CHECK(memcmp(h.ext, "bin", 4) == 0);
    CHECK(h.packed_size == len - QVZ_HEADER_SIZE);
    CHECK(h.unpacked_size == n);
    CHECK_CODE(qvz_output_name("asset", h.ext, name, sizeof name), QVZ_OK);
    CHECK(strcmp(name, "asset.bin") == 0);

    /* Cleared before each decode, so that bytes left by an earlier one cannot make the comparison
       pass. */
    memset(out, 0, n);
    CHECK_CODE(qvz_unpack(c, len, out, n, &got), QVZ_OK);
    CHECK(got == n && memcmp(out, data, n) == 0);
    memset(out, 0, n);
    CHECK_CODE(qvz_decode(c + QVZ_HEADER_SIZE, h.packed_size, out, n), QVZ_OK);
    CHECK(memcmp(out, data, n) == 0);
    for (k = 0; k < sizeof cuts / sizeof cuts[0]; k++) {
        CHECK_CODE(decode_in_pieces(c + QVZ_HEADER_SIZE, h.packed_size, data, n, cuts[k][0],
                                    cuts[k][1], &handed),
                   QVZ_OK);
        CHECK(handed == n);
    }
    printf("%zu -> %zu bytes\n", n, len);

    /* Damage: the stream cut by a byte, a size that does not match. */
    CHECK_CODE(qvz_unpack(c, len - 1, out, n, &got), QVZ_ERR_DATA);
    CHECK(got == 0);
    /* The pieces handed out before the error are still compared with the data, so a damaged stream
       must not give wrong bytes on the way. */
    CHECK_CODE(decode_in_pieces(c + QVZ_HEADER_SIZE, h.packed_size - 1, data, n, 333, 999,
                                &handed),
               QVZ_ERR_DATA);
    CHECK_CODE(qvz_decode(c + QVZ_HEADER_SIZE, h.packed_size, out, n - 1), QVZ_ERR_DATA);
    free(c);
    free(out);
}

/* Segments, as threads would make them, joined into one stream. */
static void segments(const unsigned char* data, size_t n)
{
    size_t cap = 0, len = 0, at;
    unsigned char* s;
    unsigned char* out = malloc(n);
    /* Each segment has its own bound, and their sum is room for all of them end to end. For two
       segments and 1000 bytes this takes three steps. */
    for (at = 0; at < n; at += QVZ_SEGMENT)
        cap += qvz_encode_segment_bound(n, at);
    s = malloc(cap);
    if (!s || !out) {
        failures++;
        free(s);
        free(out);
        return;
    }
    for (at = 0; at < n; at += QVZ_SEGMENT) {
        size_t got = 0;
        /* The encoder gets the whole buffer and an offset, not a slice. The segments must be
           appended in the order of their offsets, each into the room the earlier ones left. */
        CHECK_CODE(qvz_encode_segment(data, n, at, QVZ_LEVEL_MIN, s + len, cap - len, &got),
                   QVZ_OK);
        len += got;
    }
    CHECK_CODE(qvz_decode(s, len, out, n), QVZ_OK);
    CHECK(memcmp(out, data, n) == 0);
    printf("segments: %zu -> %zu bytes\n", n, len);
    free(s);
    free(out);
}

/* On several threads, as qvz_decode gives it: a 12 MiB output, whole and
 * cut short. */
static void threads(const unsigned char* data, size_t n)
{
    size_t cap = qvz_encode_bound(n), len = 0;
    unsigned char* s = malloc(cap);
    unsigned char* out = malloc(n);
    unsigned char* want = malloc(n);
    unsigned t;
    if (!s || !out || !want) {
        failures++;
        free(s);
        free(out);
        free(want);
        return;
    }
    CHECK_CODE(qvz_encode(data, n, QVZ_LEVEL_MIN, s, cap, &len), QVZ_OK);
    /* Runs with thread arguments 0 and 3. */
    for (t = 0; t < 4; t += 3) {
        memset(out, 0, n);
        CHECK_CODE(qvz_decode_threads(s, len, out, n, t), QVZ_OK);
        CHECK(memcmp(out, data, n) == 0);
        memset(out, 0, n);
        memset(want, 0, n);
        /* No fixed code is expected for the half stream: the result must be the one qvz_decode
           gives. Both buffers start zeroed, so the comparison also covers the bytes past the point
           of failure. */
        CHECK_CODE(qvz_decode_threads(s, len / 2, out, n, t), qvz_decode(s, len / 2, want, n));
        CHECK(memcmp(out, want, n) == 0);
    }
    printf("threads: %zu -> %zu bytes\n", n, len);
    free(s);
    free(out);
    free(want);
}

static void damaged(void)
{
    /* A back-reference at the start of the output. */
    static const unsigned char ref[] = {0x02, 0x00, 0x00, 0x00, 0x00};
    unsigned char c[QVZ_HEADER_SIZE + sizeof ref], out[10];
    size_t got = 1;
    qvz_header h;
    /* The header's sizes, 5 packed and 10 unpacked, match the buffers, so the error has to come
       from the stream itself. */
    qvz_write_header(c, "txt", (uint32_t)sizeof ref, (uint32_t)sizeof out);
    memcpy(c + QVZ_HEADER_SIZE, ref, sizeof ref);
    CHECK_CODE(qvz_unpack(c, sizeof c, out, sizeof out, &got), QVZ_ERR_REF);
    CHECK(strcmp(qvz_strerror(QVZ_ERR_REF), "the stream refers before the start of the output") ==
          0);
    CHECK(strcmp(qvz_strerror(QVZ_ERR_DATA),
                 "the stream is cut short, corrupt, or does not match the size") == 0);
    c[0] = 'X';
    CHECK_CODE(qvz_parse_header(c, sizeof c, &h), QVZ_ERR_MAGIC);
    /* The first byte is still wrong here, so this also expects the length to be tested before the
       magic. */
    CHECK_CODE(qvz_parse_header(c, QVZ_HEADER_SIZE - 1, &h), QVZ_ERR_SHORT);
    /* Put back so that the size is the only thing wrong in the next check. */
    c[0] = 'Q';
    c[8] = 0x40;   /* packed size 0x40000000 + 5 */
    CHECK_CODE(qvz_parse_header(c, sizeof c, &h), QVZ_ERR_SIZE);
}

int main(void)
{
    const size_t n = 300000, big = 2 * QVZ_SEGMENT + 1000;
    unsigned char* data = make_data(n);
    unsigned char* more = make_data(big);
    int levels[] = {QVZ_LEVEL_MIN, QVZ_LEVEL_DEFAULT, QVZ_LEVEL_MAX};
    size_t k;
    if (!data || !more) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    /* The library linked is the one the header describes. */
    if (qvz_version_number() != QVZ_VERSION_NUMBER || QVZ_VERSION_NUMBER / 10000 != QVZ_VERSION_MAJOR) {
        fprintf(stderr, "version %u, header %d\n", qvz_version_number(), QVZ_VERSION_NUMBER);
        return 1;
    }
    for (k = 0; k < sizeof levels / sizeof levels[0]; k++)
        round_trip(data, n, levels[k]);
    segments(more, big);
    free(more);
    more = make_data((size_t)12 << 20);
    /* A failed allocation counts as a failure, so the threads test cannot be skipped silently; the
       free of a null pointer below does nothing. */
    if (more)
        threads(more, (size_t)12 << 20);
    else
        failures++;
    damaged();
    free(data);
    free(more);
    if (failures) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
