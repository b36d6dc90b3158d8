// Paths cut into directory, name and extension, by the rules of a
// platform (platform.h): the file-name splitting of both tools.
#ifndef UNQVZ_PATHS_H
#define UNQVZ_PATHS_H

#include <cstddef>
#include <cstdint>

#include "container/container.h"
#include "platform/platform.h"

// The pieces that split_path delivers, each with its terminating NUL: a
// path of at most 255 bytes, a base name of at most 63 (NAME_BUF), an
// extension of at most 15.
constexpr uint32_t PATH_BUF = 256;
constexpr uint32_t EXT_BUF = 16;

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

// s as a directory that folds case compares it: its ASCII letters in lower
// case, the trail byte of a double-byte character (rules->is_lead) kept as
// it is. Cut to fit out's cap bytes.
void fold_name(const char* s, const path_rules* rules, char* out, size_t cap);

#endif
