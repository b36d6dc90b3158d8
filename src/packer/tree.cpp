/*
 * Lists the files of a recursive run and works out, before packing, which of them are to be left
 * out and why. tree_add appends what the walk finds, giving links and special files their reason
 * at once; tree_check judges the others, first one by one, then against each other for shared
 * container names. An entry not yet judged holds ST_OK, the same value as one fit to pack, so
 * tree_check has to follow the last tree_add. The list must start zeroed; it owns its array and
 * the paths in it until tree_free.
 */
#include "packer/tree.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/status.h"
#include "container/container.h"
#include "packer/codes.h"
#include "packer/packrun.h"
#include "platform/platform.h"

// Appends an entry with its own copy of path. n grows only once that copy exists, so after a
// failure the list still holds complete entries alone. Growing may move the array, which makes any
// tree_file pointer kept across a call stale.
static int32_t push(tree_list* list, const char* path, bool sized, uint64_t size,
                    int32_t why)
{
    if (list->n == list->cap) {
        size_t cap = list->cap ? 2 * list->cap : 64;
        // Kept apart from list->v, because a failed realloc leaves the old block allocated and the
        // list must still reach it.
        tree_file* v = static_cast<tree_file*>(realloc(list->v, cap * sizeof *v));
        if (!v)
            return ERR_NO_MEM;
        list->v = v;
        list->cap = cap;
    }
    tree_file* f = &list->v[list->n];
    memset(f, 0, sizeof *f);
    f->path = static_cast<char*>(malloc(strlen(path) + 1));
    if (!f->path)
        return ERR_NO_MEM;
    memcpy(f->path, path, strlen(path) + 1);
    f->size = size;
    f->sized = sized;
    f->why = why;
    list->n++;
    return ST_OK;
}

struct walk_ctx {
    tree_list* list;
    const tree_trouble* trouble;
    bool troubled;
};

static int on_entry(void* ctx, const char* path, int kind, uint64_t size)
{
    walk_ctx* w = static_cast<walk_ctx*>(ctx);
    if (kind == WALK_UNREADABLE) {
        // errno still holds the walk's reason here, so nothing that could change it may come
        // before this call.
        w->trouble->fn(w->trouble->ctx, path, PK_DIR_READ, errno);
        w->troubled = true;
        return 0;
    }
    int32_t why = kind == WALK_FILE ? int32_t(ST_OK)
                  : kind == WALK_LINK ? int32_t(PK_TREE_LINK)
                                      : int32_t(PK_NOT_REGULAR);
    // A positive value stops plat_walk and comes back from it, which tree_add turns into
    // ERR_NO_MEM.
    return push(w->list, path, kind == WALK_FILE, size, why) == ST_OK ? 0 : 1;
}

static int by_path(const void* a, const void* b)
{
    return strcmp(static_cast<const tree_file*>(a)->path, static_cast<const tree_file*>(b)->path);
}

int32_t tree_add(const char* file, tree_list* list, const tree_trouble* trouble)
{
    size_t first = list->n;
    walk_ctx w = {list, trouble, false};
    int r = plat_walk(file, on_entry, &w);
    if (r == PLAT_NOT_DIR)
        return push(list, file, false, 0, ST_OK);   // the run tells what it is
    if (r == -1) {
        trouble->fn(trouble->ctx, file, PK_OPEN, errno);
        return 1;
    }
    if (r != 0)
        return ERR_NO_MEM;
    // Sorts just this call's entries: with 5 listed before and 3 found, indexes 5 to 7. The order
    // matters later, as the first file keeps a disputed container name.
    qsort(list->v + first, list->n - first, sizeof *list->v, by_path);
    return w.troubled ? 1 : ST_OK;
}

// TREE_CONTAINER when FILE begins with a container's header, else
// PK_NOT_CONTAINER; PK_OPEN with err when it cannot be read.
static int32_t own_header(tree_file* f)
{
    plat_fd fd = plat_open_read(f->path, nullptr);
    if (fd == -1) {
        f->err = errno;
        return PK_OPEN;
    }
    uint8_t raw[QVZ_HEADER_SIZE];
    int err = 0;
    size_t got = plat_read(fd, raw, sizeof raw, &err);
    plat_close(fd);
    if (err) {
        f->err = err;
        return PK_OPEN;
    }
    qvz_header h;
    // A file shorter than a header fails the length test, so parse_header never sees unfilled
    // bytes.
    return got == sizeof raw && parse_header(raw, &h) == ST_OK ? TREE_CONTAINER
                                                               : PK_NOT_CONTAINER;
}

// Why FILE would not come back as it is, by its names and size alone (and
// the header of a .qvz, which is one of the tree's containers, or with its
// container's name none).
static int32_t own_reason(tree_file* f, const pack_job* job, const path_rules* rules,
                          pack_info* info)
{
    memset(info, 0, sizeof *info);
    int32_t st = pack_plan(f->path, job, rules, info);
    snprintf(f->restored, sizeof f->restored, "%s", info->restored);
    // Setting bit 0x20 folds case: 'Q' (0x51) becomes 'q' (0x71).
    bool qvz = (info->ext[0] | 0x20) == 'q' && (info->ext[1] | 0x20) == 'v' &&
               (info->ext[2] | 0x20) == 'z' && info->ext[3] == '\0';
    if (st == PK_SAME_FILE || qvz) {
        int32_t h = own_header(f);
        // A .qvz without a container's header goes on as an ordinary file, unless its container
        // would have its own name.
        if (h != PK_NOT_CONTAINER || st == PK_SAME_FILE)
            return h;
    }
    switch (st) {
    case PK_EXT_LONG:
    case PK_EXT_BAD: {
        // Stored without it: the unpacker names the output BASE.dec.
        char out[PACK_PATH_BUF];
        const char none[4] = {};
        if (pack_out_name(f->path, job->dir, rules, out, sizeof out) == ST_OK)
            restored_name(out, none, rules, f->restored);
        return st;
    }
    case PK_NAME_LONG:
    case PK_NAME_BAD:
        return st;
    default:
        break;   // an existing container, a path too long: the run says so
    }
    // An unsized entry holds size 0 for unknown, which must not count as empty.
    if (f->sized && f->size == 0)
        return PK_EMPTY;
    if (f->sized && f->size > QVZ_MAX_SIZE)
        return PK_TOO_LARGE;
    return info->no_ext ? int32_t(PK_NO_EXT) : int32_t(ST_OK);
}

int32_t tree_check(tree_list* list, const pack_job* job)
{
    const path_rules* rules = plat_path_rules();
    pack_info* info = static_cast<pack_info*>(malloc(sizeof(pack_info)));
    // At least one element, as malloc(0) may give null, which would pass for lack of memory.
    char** kept = static_cast<char**>(malloc((list->n ? list->n : 1) * sizeof(char*)));
    size_t* at = static_cast<size_t*>(malloc((list->n ? list->n : 1) * sizeof(size_t)));
    int* claimed = static_cast<int*>(malloc((list->n ? list->n : 1) * sizeof(int)));
    int32_t r = info && kept && at && claimed ? int32_t(ST_OK) : int32_t(ERR_NO_MEM);
    size_t nkept = 0;
    for (size_t k = 0; r == ST_OK && k < list->n; k++) {
        tree_file* f = &list->v[k];
        if (f->why != ST_OK)
            continue;
        f->why = own_reason(f, job, rules, info);
        if (f->why == ST_OK) {
            kept[nkept] = f->path;
            at[nkept++] = k;
        }
    }
    // Among the FILEs that are packed, the first of each container name
    // has it: a FILE left as it is takes no name from another.
    if (r == ST_OK)
        r = pack_claims(kept, int(nkept), job, claimed);
    for (size_t k = 0; r == ST_OK && k < nkept; k++)
        if (claimed[k] >= 0) {
            tree_file* f = &list->v[at[k]];
            f->why = PK_CLAIMED;
            // claimed counts within kept, and at leads back to the list: with at = {0, 2, 5},
            // claimed[2] = 1 gives entry 5 a by of 2.
            f->by = at[size_t(claimed[k])];
        }
    free(info);
    free(kept);
    free(at);
    free(claimed);
    return r;
}

void tree_free(tree_list* list)
{
    for (size_t k = 0; k < list->n; k++)
        free(list->v[k].path);
    free(list->v);
    *list = {};
}
