// The operations the tool needs from the operating system. One
// implementation per platform (platform_win32.cpp, platform_posix.cpp);
// the build picks one, and nothing above this layer tests the platform.
#ifndef UNQVZ_PLATFORM_H
#define UNQVZ_PLATFORM_H

#include <cstdint>
#include <cstdio>

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
typedef WIN32_FIND_DATAA find_rec;
#else
struct find_rec {
    char name[260];   // the entry's bare name, NUL-terminated
};
#endif

// How paths are cut into directory, name and extension.
struct path_rules {
    const char* seps;                  // bytes that end a directory part
    bool drive;                        // "X:" at the start is a directory part
    int (*is_lead)(unsigned char c);   // first byte of a double-byte
                                       // character, or null for none
};

const path_rules* plat_path_rules();

// Directory search with the wildcards '*' and '?' in the last component.
// plat_find_first gives -1 when nothing matches or the pattern is refused;
// plat_find_next gives 0 with the next entry in rec, non-zero at the end.
intptr_t plat_find_first(const char* pattern, find_rec* rec);
int plat_find_next(intptr_t search, find_rec* rec);
void plat_find_close(intptr_t search);
const char* plat_find_name(const find_rec* rec);

// "rb" for a regular file only: anything else fails, and nothing blocks.
FILE* plat_open_read(const char* path);
// "wb": creates the file or empties an existing one.
FILE* plat_open_write(const char* path);

// Flushes every stream and ends the process; -1 is the exit code with all
// bits set.
[[noreturn]] void plat_exit(int status);

#endif
