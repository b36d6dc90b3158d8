// The unpacker's one entry as a whole-buffer model: the container read
// whole into memory, decoded by dec_qvzlz into a buffer of the unpacked
// size, and written in one piece, step by step as the unpacker's
// description gives them. The shipped decode_qvz streams instead; the
// tests hold the two to the same messages and files.
#ifndef UNQVZ_DECODE_WHOLE_H
#define UNQVZ_DECODE_WHOLE_H

#include <cstdint>

// decode_qvz's contract, whole in memory.
int32_t decode_whole(char* dir_buf, const char* name);

#endif
