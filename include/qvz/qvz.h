/* qvz.h: reading and writing QVZ containers and their streams.
 *
 * A container is a 16-byte header (magic, the extension to restore, the
 * stream's size, the decoded size; sizes big-endian, at most QVZ_MAX_SIZE)
 * followed by a byte-oriented LZ stream. This library decodes and encodes
 * those streams, whole or in pieces, and reads and writes the header, with
 * the same code and the same results as the unqvz and qvz tools.
 *
 * Plain C (C99 or C++), every name prefixed qvz_ or QVZ_. Functions return
 * QVZ_OK (0) or a negative QVZ_ERR_ code; qvz_strerror describes each. No
 * function keeps a pointer it was given after it returns, and every one may
 * be called from several threads at once on different objects.
 */
#ifndef QVZ_QVZ_H
#define QVZ_QVZ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version: QVZ_VERSION_NUMBER is major * 10000 + minor * 100
 * + patch; qvz_version_number() gives the one a program runs with. */
#define QVZ_VERSION_MAJOR 1
#define QVZ_VERSION_MINOR 2
#define QVZ_VERSION_PATCH 0
#define QVZ_VERSION_NUMBER (QVZ_VERSION_MAJOR * 10000 + QVZ_VERSION_MINOR * 100 + QVZ_VERSION_PATCH)

/* What the library exports; every other name of it stays inside. */
#if defined(_WIN32) && defined(QVZ_DLL_BUILD)
#  define QVZ_API __declspec(dllexport)
#elif defined(_WIN32) && defined(QVZ_DLL)
#  define QVZ_API __declspec(dllimport)
#elif defined(__GNUC__) && defined(QVZ_BUILDING)
#  define QVZ_API __attribute__((visibility("default")))
#else
#  define QVZ_API
#endif

QVZ_API unsigned qvz_version_number(void);

/* Results. The negative codes from -501 on are the unqvz tool's own. */
#define QVZ_OK 0
#define QVZ_NEED_INPUT 1       /* qvz_dstream_decode: give more input */
#define QVZ_NEED_OUTPUT 2      /* qvz_dstream_decode: give more room */
#define QVZ_ERR_SHORT (-210)   /* fewer bytes than a container header */
#define QVZ_ERR_MAGIC (-211)   /* the header's magic bytes are wrong */
#define QVZ_ERR_SIZE (-212)    /* a size over QVZ_MAX_SIZE */
#define QVZ_ERR_EMPTY (-213)   /* a container size of 0, which the tools refuse */
#define QVZ_ERR_ROOM (-214)    /* the destination buffer is too small */
#define QVZ_ERR_EXT (-215)     /* an extension the unpacker would not use */
#define QVZ_ERR_INTERNAL (-216) /* an encoded stream failed its check */
#define QVZ_ERR_ARG (-501)     /* a null pointer, a length over 32 bits, a bad level */
#define QVZ_ERR_MEMORY (-503)  /* out of memory */
#define QVZ_ERR_REF (-504)     /* a back-reference before the start of the output */
#define QVZ_ERR_DATA (-505)    /* input cut short, corrupt, or not of the size */

/* An English sentence for any result code (never null). */
QVZ_API const char* qvz_strerror(int code);

/* ---- The container header ---- */

#define QVZ_HEADER_SIZE 16u
#define QVZ_MAX_SIZE 0x40000000u   /* the largest stream or decoded size, 1 GiB */

typedef struct qvz_header {
    unsigned char magic[4];   /* as stored */
    char ext[4];              /* as stored: the extension is the bytes before
                                 the first NUL among the first three */
    uint32_t packed_size;     /* the stream's bytes after the header */
    uint32_t unpacked_size;   /* the decoded bytes */
} qvz_header;

/* Reads the header from raw[0 .. len). QVZ_OK, or in this order
 * QVZ_ERR_ARG (raw or h null), QVZ_ERR_SHORT (len < 16), QVZ_ERR_MAGIC,
 * QVZ_ERR_SIZE (a size over QVZ_MAX_SIZE). With len >= 16, *h holds the
 * fields as read even when they are refused. Sizes of 0 pass here (the
 * format allows them); qvz_unpack refuses them, as the tools do. */
QVZ_API int qvz_parse_header(const unsigned char* raw, size_t len, qvz_header* h);

/* Writes a header: the magic, ext's bytes up to its NUL but at most three
 * (null for none), NUL-padded, and both sizes as given. */
QVZ_API void qvz_write_header(unsigned char raw[16], const char* ext, uint32_t packed_size,
                      uint32_t unpacked_size);

/* QVZ_OK when ext is 1 to 3 bytes that the unpacker restores as an
 * extension: printable ASCII without " \ ? * < > | : /. Else QVZ_ERR_EXT,
 * or QVZ_ERR_ARG for null. */
QVZ_API int qvz_check_ext(const char* ext);

/* The name the unpacker gives a container's output: base, a dot, and the
 * extension ext (a header's ext field, or any string: its bytes up to the
 * first NUL among the first three) when qvz_check_ext accepts it, else
 * "dec". ext may be null (none). QVZ_OK, QVZ_ERR_ARG (base or out null),
 * or QVZ_ERR_ROOM when the name and its NUL need more than cap bytes (out
 * then holds "" if cap > 0). */
QVZ_API int qvz_output_name(const char* base, const char* ext, char* out, size_t cap);

/* ---- Decoding a stream ---- */

/* Decodes the stream src[0 .. srclen) into exactly dstlen bytes at dst.
 * QVZ_OK when it fills dst and then carries its end mark; QVZ_ERR_REF;
 * QVZ_ERR_DATA when the input runs out, the output would pass dstlen or
 * the end mark is missing; QVZ_ERR_ARG for a null buffer or a length over
 * UINT32_MAX. On failure dst holds the output of the commands completed
 * before the failing one, and the bytes after it are as they were. */
QVZ_API int qvz_decode(const unsigned char* src, size_t srclen, unsigned char* dst, size_t dstlen);

/* The same on several threads: the same result as qvz_decode (the same
 * code, the same bytes in dst, also on failure), faster for a large
 * output. threads is how many to run, the caller's own among them: 0 for
 * one per processor this process may use, 1 for qvz_decode itself. A
 * thread that cannot be started is left out; when the memory cannot be
 * allocated (about 1% of dstlen beyond dst), or the output is small (under
 * 16 MiB), it is qvz_decode. A thread with no task at hand asks again a few hundred
 * times, then sleeps until another thread has done one. The threads it
 * starts take no SIGINT, SIGTERM, SIGHUP or SIGQUIT: those go to the
 * caller's own threads. The WebAssembly module starts no thread: there it
 * is qvz_decode, on the caller's thread, whatever threads says. */
QVZ_API int qvz_decode_threads(const unsigned char* src, size_t srclen, unsigned char* dst,
                               size_t dstlen, unsigned threads);

/* The same in pieces, in memory that does not grow with the stream (about
 * 135 KiB each): input as it arrives, output into buffers of any size. */
typedef struct qvz_dstream qvz_dstream;

/* A decoder for a stream of unpacked_size output bytes, in *s. QVZ_OK,
 * QVZ_ERR_ARG (s null, unpacked_size over UINT32_MAX), QVZ_ERR_MEMORY. */
QVZ_API int qvz_dstream_create(qvz_dstream** s, size_t unpacked_size);

/* Starts s on a new stream, keeping its memory. QVZ_OK or QVZ_ERR_ARG. */
QVZ_API int qvz_dstream_reset(qvz_dstream* s, size_t unpacked_size);

QVZ_API void qvz_dstream_free(qvz_dstream* s);   /* null is allowed */

/* Takes input from in[0 .. in_len) (*in_used bytes of it, copied: in is
 * free once this returns, and the rest must come again) and hands out
 * output into out[0 .. out_cap) (*out_len bytes). in_last is nonzero when
 * the stream ends with in[in_len - 1], the final piece (it may be empty):
 * the header's packed_size was reached or the file ended.
 *
 * QVZ_OK: the stream is decoded and every byte handed out.
 * QVZ_NEED_OUTPUT: call again with room; out is full.
 * QVZ_NEED_INPUT: call again with the input after in[*in_used - 1]; all of
 *   in was taken. (Input not yet taken must come again first.)
 * QVZ_ERR_REF, QVZ_ERR_DATA: as qvz_decode gives them on the whole stream;
 *   the bytes handed out in all calls are exactly what qvz_decode leaves
 *   in dst. Given again on every later call, until a reset.
 * QVZ_ERR_ARG: s, in_used or out_len null, or in (out) null with a length.
 *
 * Costs beside the decoding: the input and the output are each copied once. */
QVZ_API int qvz_dstream_decode(qvz_dstream* s, const unsigned char* in, size_t in_len, size_t* in_used,
                       int in_last, unsigned char* out, size_t out_cap, size_t* out_len);

/* ---- Encoding a stream ---- */

#define QVZ_LEVEL_MIN 1       /* fast: a greedy parse */
#define QVZ_LEVEL_DEFAULT 6
#define QVZ_LEVEL_MAX 9       /* the smallest stream the format can express */

/* The largest stream qvz_encode writes for n input bytes (n + about 0.5%). */
QVZ_API size_t qvz_encode_bound(size_t n);

/* Encodes src[0 .. n) into dst, at most cap bytes, as a stream that
 * qvz_decode with dstlen n decodes to exactly src; its size in *len.
 * QVZ_OK, QVZ_ERR_ROOM (dst past cap is never touched; cap >=
 * qvz_encode_bound(n) always suffices), QVZ_ERR_MEMORY, QVZ_ERR_ARG (a
 * null pointer, n over UINT32_MAX, a level outside 1 .. 9). Working memory
 * beyond src and dst: at most 64 MiB + n / 8. */
QVZ_API int qvz_encode(const unsigned char* src, size_t n, int level, unsigned char* dst, size_t cap,
               size_t* len);

/* The input in segments of QVZ_SEGMENT bytes (the last one shorter), each
 * encoded on its own, on as many threads as the program likes: the
 * segments' streams joined in order are one stream for the whole input,
 * the same whatever order or threads made them. A boundary costs a few
 * bytes. */
#define QVZ_SEGMENT ((size_t)2 << 20)

/* The largest stream qvz_encode_segment writes for the segment at at. */
QVZ_API size_t qvz_encode_segment_bound(size_t n, size_t at);

/* Encodes the segment src[at .. min(at + QVZ_SEGMENT, n)) of an input of
 * n bytes that is whole in memory (its back-references reach into the
 * bytes before at); at is a multiple of QVZ_SEGMENT below n, or 0 when n
 * is 0. Results as qvz_encode, QVZ_ERR_ARG also for such an at. Working
 * memory beyond src and dst: at most 8 MiB. */
QVZ_API int qvz_encode_segment(const unsigned char* src, size_t n, size_t at, int level,
                       unsigned char* dst, size_t cap, size_t* len);

/* ---- Whole containers in memory ---- */

/* The largest container qvz_pack writes for n input bytes. */
QVZ_API size_t qvz_pack_bound(size_t n);

/* A container for src[0 .. n), as the qvz tool makes one: the header
 * (extension ext, null or "" for none: restored as BASE.dec), then a
 * stream at level that has been decoded again and compared with src.
 * QVZ_OK with the container's size in *len; QVZ_ERR_EMPTY (n is 0: the
 * unpacker cannot restore 0 bytes), QVZ_ERR_SIZE (n or the stream over
 * QVZ_MAX_SIZE), QVZ_ERR_EXT (ext not accepted by qvz_check_ext),
 * QVZ_ERR_ROOM, QVZ_ERR_MEMORY, QVZ_ERR_ARG, QVZ_ERR_INTERNAL. */
QVZ_API int qvz_pack(const unsigned char* src, size_t n, const char* ext, int level, unsigned char* dst,
             size_t cap, size_t* len);

/* Decodes the container c[0 .. len) into dst, as the unqvz tool does: the
 * header's reasons (qvz_parse_header), QVZ_ERR_EMPTY for a size of 0,
 * QVZ_ERR_ROOM when cap is below the unpacked size, then the stream's
 * (qvz_decode); a container shorter than its header says gives its
 * decoder what there is, and bytes after the stream are ignored. QVZ_OK
 * with the decoded size in *out_len, else *out_len is 0. */
QVZ_API int qvz_unpack(const unsigned char* c, size_t len, unsigned char* dst, size_t cap,
               size_t* out_len);

#ifdef __cplusplus
}
#endif

#endif
