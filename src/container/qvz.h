// The container file: a 16-byte header, then the compressed stream.
//
//   offset 0   4 bytes  magic          'Q' 'V' 'Z' 0x02
//   offset 4   4 bytes  ext            output extension, up to 3 bytes,
//                                      NUL-terminated within the first 3
//   offset 8   4 bytes  packed_size    big-endian, at most 0x40000000
//   offset 12  4 bytes  unpacked_size  big-endian, at most 0x40000000
//   offset 16           the stream
#ifndef UNQVZ_QVZ_H
#define UNQVZ_QVZ_H

#include <cstdint>
#include <cstdio>

#include "platform/platform.h"
// QVZ_HEADER_SIZE, QVZ_MAX_SIZE and qvz_header: one definition, the one
// that programs built on the library see.
#include "qvz/qvz.h"

constexpr uint8_t QVZ_MAGIC[4] = {'Q', 'V', 'Z', 0x02};

constexpr uint32_t PATH_BUF = 256;   // a path of at most 255 bytes
constexpr uint32_t NAME_BUF = 64;    // a base name of at most 63 bytes
constexpr uint32_t EXT_BUF = 16;     // an extension of at most 15 bytes

// Why a header is refused. The unpacker says -202 for every one of them;
// qvz -t and -d tell them apart.
enum : int32_t {
    HDR_SHORT = -210,   // the file ends before the header's 16 bytes
    HDR_MAGIC = -211,   // the first four bytes are not the magic
    HDR_SIZE = -212,    // a size is above QVZ_MAX_SIZE
};

// Fills h from the 16 bytes as read: 0 when the magic and both sizes
// pass, else HDR_MAGIC or HDR_SIZE.
int32_t parse_header(const uint8_t raw[QVZ_HEADER_SIZE], qvz_header* h);
// Reads the header from f, as one block: 0, HDR_SHORT, HDR_MAGIC, HDR_SIZE.
int32_t read_header(FILE* f, qvz_header* h);
// The 16 bytes of a header.
void write_header(uint8_t raw[QVZ_HEADER_SIZE], const char ext[4], uint32_t packed,
                  uint32_t unpacked);

// Splits path into its directory part (with its trailing separator), its
// last component without the extension, and the extension without its dot.
// Any output may be null; a limit applies only to an output asked for.
// Returns 0, or -501 (null path), -101 (path of 256 bytes or more), -103
// (extension of 16 or more), -102 (name of 64 or more).
int32_t split_path(const char* path, char* dir_out, char* name_out, char* ext_out,
                   const path_rules* rules);

// The cut that split_path makes, on a path of any length: where the name
// starts (after the directory part) and where the extension's dot stands
// (the path's length when there is none).
void split_last(const char* path, const path_rules* rules, size_t* name_at, size_t* dot);

// split_path with this platform's rules.
int32_t get_fname(const char* path, char* dir_out, char* name_out, char* ext_out);

// 0 when s, within its first count bytes, is a non-empty NUL-terminated
// string of bytes that a file extension may hold; -1 when not; -501 for
// a null s.
int32_t check_ext(const char* s, uint32_t count);

// s as a directory that folds case compares it: its ASCII letters in lower
// case, the trail byte of a double-byte character (rules->is_lead) kept as
// it is. Cut to fit out's cap bytes.
void fold_name(const char* s, const path_rules* rules, char* out, size_t cap);

// The output's name for a base name and a header's extension: base, a
// dot, and the extension (its bytes up to a NUL among the first three)
// when check_ext accepts it, else "dec". out holds NAME_BUF + 4 bytes.
void output_name(const char* base, const char ext[4], char* out);

// Decodes the container dir_buf + name into a file in the current
// directory, named after name's base name and the header's extension.
// dir_buf is a 256-byte path buffer holding the directory prefix; the
// source path is appended to it and left there. Returns 0, -1 (failure
// already reported), or -101, -503, -601, -602 for the caller to report.
int32_t decode_qvz(char* dir_buf, const char* name);

#endif
