// The packer's status codes, one table: what refuses a FILE, a container or
// the command line, each with its one English sentence (messages.cpp).
// Below the unpacker's own (common/status.h), whose -503, -504 and -505
// the packer gives as they are, and the library's (qvz/qvz.h), whose
// header reasons -210 to -212 it gives for -t, -l and -d. Those marked
// (errno) leave the reason in the caller's err.
#ifndef UNQVZ_CODES_H
#define UNQVZ_CODES_H

#include <cstdint>

enum : int32_t {
    // FILE, as it is read
    PK_OPEN = -701,           // FILE cannot be opened (errno)
    PK_NOT_REGULAR = -702,    // FILE is not a regular file
    PK_EMPTY = -703,          // FILE has 0 bytes
    PK_TOO_LARGE = -704,      // FILE is over QVZ_MAX_SIZE
    PK_CHANGED = -705,        // FILE changed while it was read
    PK_READ = -706,           // a read failed (errno)
    PK_NO_MATCH = -707,       // a pattern that the program expands matches no file
    PK_LINK = -708,           // FILE is a symbolic link, and force is off
    PK_IS_DIR = -709,         // FILE is a directory

    // the names
    PK_PATH_LONG = -711,      // a path does not fit PACK_PATH_BUF
    PK_EXT_LONG = -712,       // FILE's extension has more than 3 bytes
    PK_EXT_BAD = -713,        // FILE's extension holds a byte check_ext refuses
    PK_NAME_LONG = -714,      // the container's base name has 64 bytes or more
    PK_SAME_FILE = -715,      // the output would replace FILE itself
    PK_EXISTS = -716,         // the output exists and force is off
    PK_NAME_BAD = -717,       // the unpacker cannot create the restored name
    PK_CLAIMED = -718,        // an earlier FILE of the run has that output
    PK_NO_EXT = -719,         // FILE has no extension: restored as BASE.dec

    // the stream
    PK_ENCODE = -722,         // the encoder failed
    PK_STREAM_LARGE = -723,   // the stream is over the limit
    PK_VERIFY = -724,         // the stream does not decode to the input

    // the output
    PK_TEMP = -731,           // no temporary file in the target directory (errno)
    PK_WRITE = -732,          // a write, flush or close failed (errno)
    PK_RENAME = -733,         // the temporary file cannot be renamed (errno)
    PK_TTY_OUT = -734,        // a container would go to a terminal

    // --rm, once the output is in place
    PK_NOT_BACK = -736,       // the container read back is not FILE's
    PK_BACK_READ = -739,      // the container cannot be read back (errno)
    PK_RM_CHANGED = -737,     // the input is another file now, or changed
    PK_RM = -738,             // the input cannot be removed (errno)

    // what the unpacker would fail with, for -t, -l and -d, besides the
    // header's reasons and the decoder's codes
    PK_ZERO = -744,           // a size of 0 (the unpacker: -503)
    PK_TTY_IN = -745,         // a container would be read from a terminal
    PK_AFTER = -746,          // bytes after the stream, not all 0 (a warning)
    PK_FILE_SHORT = -747,     // -l: the file holds less than its header gives

    // -r: a tree checked before it is packed
    PK_DIR_READ = -751,       // a directory cannot be read (errno)
    PK_TREE_LEFT = -752,      // how many of its FILEs are left as they are
    PK_TREE_LINK = -753,      // a link under a directory, never followed
    PK_NOT_CONTAINER = -754,  // a FILE with its container's name that is none

    // the command line; every one is a usage error
    ARG_UNKNOWN = -801,       // an unknown option (bad: the argument)
    ARG_VALUE = -802,         // -o or -e without its value (bad: the option)
    ARG_EXT = -803,           // -e EXT that the unpacker would not use (bad: EXT)
    ARG_CONFLICT = -804,      // options that exclude each other (bad: the later)
    ARG_ONE_FILE = -805,      // -o or -c with more than one FILE (bad: the option)
    ARG_NO_FILE = -806,       // no FILE
    ARG_STDIN = -807,         // "-" beside other FILEs when packing
    ARG_THREADS = -808,       // -T without a count of 0 to 256 (bad: the value)
    ARG_AMBIGUOUS = -809,     // the start of several long options (bad: the argument)
};

#endif
