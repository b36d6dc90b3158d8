// The packer's messages in English: one table for every code it reports,
// packing, testing and decoding, and its usage errors.
#ifndef UNQVZ_MESSAGES_H
#define UNQVZ_MESSAGES_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>

// Where a code was met: the same code reads differently for a FILE being
// packed, for one of a tree checked before it is packed (-r), and for a
// container being tested or decoded.
enum msg_when { WHEN_PACKING, WHEN_TESTING, WHEN_DECODING, WHEN_PARSING, WHEN_TREE };

// What a message may name.
struct msg_detail {
    const char* out;          // the output's name, "" for standard output
    const char* restored;     // the name the unpacker restores
    const char* claimed_by;   // the earlier FILE of the run with that output
    const char* bad;          // the argument a usage error is about
    int err;                  // errno
    uint64_t n = 0, of = 0;   // a count, of a whole
};

// Writes "qvz: ", "NAME: " unless name is null, and the sentence for code
// with its line end, to standard error.
void say(const char* name, int32_t code, msg_when when, const msg_detail* d);

// Writes fmt's text to f through plat_text, so that the names in it read
// in the code page of f's reader: 0, or -1 with errno.
#if defined(__GNUC__)
int tell(FILE* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
#else
int tell(FILE* f, const char* fmt, ...);
#endif
int vtell(FILE* f, const char* fmt, va_list ap);

#endif
