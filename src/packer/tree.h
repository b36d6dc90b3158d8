// qvz -r: the FILEs of a tree, and which of them would not come back under
// their own names, found before anything is written.
#ifndef UNQVZ_TREE_H
#define UNQVZ_TREE_H

#include <cstddef>
#include <cstdint>

#include "packer/pack.h"

// One FILE of the run.
struct tree_file {
    char* path;
    uint64_t size;
    bool sized;                    // size is known (a file the walk found)
    int32_t why;                   // 0: packed; TREE_CONTAINER; or the
                                   // reason it is left as it is
    int err;                       // with PK_OPEN: errno
    size_t by;                     // with PK_CLAIMED: the FILE that comes first
    char restored[NAME_BUF + 4];   // what the unpacker would name it, or ""
};

// A FILE that is a container itself (its container would be the FILE, and
// its header is a container's): left out without a word, as packing a
// tree twice finds the containers of the first run.
constexpr int32_t TREE_CONTAINER = 1;

struct tree_list {
    tree_file* v;
    size_t n, cap;
};

// What tree_add met that it could not read.
struct tree_trouble {
    void (*fn)(void* ctx, const char* path, int32_t code, int err);
    void* ctx;
};

// Adds file to list: a directory as every entry under it that is not a
// directory, in byte order of the paths, with no link followed (a link's
// why is PK_TREE_LINK, a FIFO's or device's PK_NOT_REGULAR), anything
// else as it is. A path that cannot be read goes to trouble (PK_OPEN for
// file itself, PK_DIR_READ for a directory under it) and is left out. 0,
// 1 after trouble, or ERR_NO_MEM.
int32_t tree_add(const char* file, tree_list* list, const tree_trouble* trouble);

// Sets the why of each FILE that has none yet: TREE_CONTAINER;
// PK_NOT_CONTAINER, or PK_OPEN (with err) when its header cannot be read,
// for one with its container's name that is not a container; PK_EMPTY,
// PK_TOO_LARGE, PK_NO_EXT, PK_EXT_LONG, PK_EXT_BAD, PK_NAME_LONG,
// PK_NAME_BAD for a FILE that the unpacker would not give back under its
// own name; PK_CLAIMED (with by) for a later FILE whose container an
// earlier one of the others has; 0 for the rest, which pack_run packs and
// which the unpacker gives back as they are. 0, or ERR_NO_MEM.
int32_t tree_check(tree_list* list, const pack_job* job);

void tree_free(tree_list* list);

#endif
