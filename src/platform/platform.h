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

// For the packer. Failures leave the reason in errno.

// Opens path "rb" and gives its size, for a regular file only; never
// blocks. 0 when open, 1 when path is not a regular file, -1 when it cannot
// be opened.
int plat_open_input(const char* path, FILE** f, uint64_t* size);
// The size of an open file now: 0, or -1.
int plat_file_size(FILE* f, uint64_t* size);
// 1 when a and b are the same file (by identity, not by name), 0 when not
// or when either does not exist.
int plat_same_file(const char* a, const char* b);
// 1 when anything (a file, a directory, a dangling link) has this name.
int plat_exists(const char* path);
// 1 when f is a terminal (on Windows: a console).
int plat_is_tty(FILE* f);
// Puts f into binary mode (no CR LF on Windows): 0, or -1.
int plat_binary(FILE* f);

// A temporary file: created new (exclusively) in dir, which is "" or a
// directory prefix as cut by plat_path_rules, its path written to tmp (cap
// bytes). From then until plat_replace or plat_drop_temp, an interrupt
// (SIGINT, SIGTERM, SIGHUP; a console control event) removes it before the
// process ends. One temporary file at a time. null on failure.
FILE* plat_open_temp(const char* dir, char* tmp, size_t cap);
// Renames the closed temporary file tmp to path, replacing path: 0, or -1.
int plat_replace(const char* tmp, const char* path);
// Removes the closed temporary file tmp.
void plat_drop_temp(const char* tmp);

// 1 when the CPU and the operating system run AVX2 code (cpu.cpp).
int plat_cpu_avx2();

// A buffer of n bytes (n > 0) for a whole file's data, or null; release it
// with plat_big_free and the same n. Large ones are mapped on their own, in
// huge pages where the system has them, so that first touching a GiB costs
// a few hundred page faults instead of a quarter million.
void* plat_big_alloc(size_t n);
void plat_big_free(void* p, size_t n);

#endif
