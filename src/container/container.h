// The container in memory: its header record and the name its output
// gets. Part of the library: nothing here opens a file or prints.
//
//   offset 0   4 bytes  magic          'Q' 'V' 'Z' 0x02
//   offset 4   4 bytes  ext            output extension, up to 3 bytes,
//                                      NUL-terminated within the first 3
//   offset 8   4 bytes  packed_size    big-endian, at most 0x40000000
//   offset 12  4 bytes  unpacked_size  big-endian, at most 0x40000000
//   offset 16           the stream
#ifndef UNQVZ_CONTAINER_H
#define UNQVZ_CONTAINER_H

#include <cstddef>
#include <cstdint>

// QVZ_HEADER_SIZE, QVZ_MAX_SIZE, qvz_header and the library's codes: one
// definition, the one that programs built on the library see.
#include "qvz/qvz.h"

constexpr uint8_t QVZ_MAGIC[4] = {'Q', 'V', 'Z', 0x02};

// A base name of at most 63 bytes and its NUL: an output name is one, a
// dot, at most three extension bytes and a NUL.
constexpr uint32_t NAME_BUF = 64;

// Fills h from the 16 bytes as read: 0 when the magic and both sizes
// pass, else QVZ_ERR_MAGIC or QVZ_ERR_SIZE.
int32_t parse_header(const uint8_t raw[QVZ_HEADER_SIZE], qvz_header* h);
// The 16 bytes of a header.
void write_header(uint8_t raw[QVZ_HEADER_SIZE], const char ext[4], uint32_t packed,
                  uint32_t unpacked);

// 0 when s, within its first count bytes, is a non-empty NUL-terminated
// string of bytes that a file extension may hold; -1 when not; -501 for
// a null s. (-1 here is the unpacker's own answer "not usable", kept as it
// has always been, not "already reported".)
int32_t check_ext(const char* s, uint32_t count);

// The output's name for a base name and a header's extension: base, a
// dot, and the extension (its bytes up to a NUL among the first three)
// when check_ext accepts it, else "dec". out holds NAME_BUF + 4 bytes.
void output_name(const char* base, const char ext[4], char* out);

#endif
