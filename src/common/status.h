// The unpacker's status codes, the table that errormes prints.
//
// 0 is success, -1 a failure that has already been reported, and a value
// below -1 an error code that the caller hands to errormes() with the
// callee's name as the label. No function of the tools returns a positive
// value (the library's stream decoder asks for input or room with 1 and 2,
// which never leave its caller). The codes the stream decoder gives are
// the library's own (qvz/qvz.h), by the same numbers.
#ifndef UNQVZ_STATUS_H
#define UNQVZ_STATUS_H

#include <cstdint>

#include "qvz/qvz.h"

enum : int32_t {
    ST_OK = 0,
    ST_REPORTED = -1,

    ERR_PATH_LONG = -101,   // a path of 256 bytes or more
    ERR_NAME_LONG = -102,   // a base name of 64 bytes or more
    ERR_EXT_LONG = -103,    // an extension of 16 bytes or more
    ERR_NO_FILE = -104,     // argument too long, or the search cannot start

    ERR_NOT_FOUND = -201,   // an input file cannot be found (label: file)
    ERR_BAD_FILE = -202,    // container header rejected (label: file)

    ERR_BAD_ARG = QVZ_ERR_ARG,     // -501: a needed pointer is null
    ERR_NO_MEM = QVZ_ERR_MEMORY,   // -503: a buffer cannot be allocated
    ERR_BAD_REF = QVZ_ERR_REF,     // -504: a back-reference reaches before the output
    ERR_OVERRUN = QVZ_ERR_DATA,    // -505: the input runs out or the output would overflow

    ERR_READ = -601,        // the source cannot be opened for reading
    ERR_WRITE = -602,       // the output cannot be written
};

#endif
