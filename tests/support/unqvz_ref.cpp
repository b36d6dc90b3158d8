// unqvz_ref [--whole] PATTERN: the unpacker's plain driver, entry after
// entry through decode_qvz, or with --whole through the whole-buffer model
// (decode_whole.h). The end-to-end suite runs it beside unqvz, whose
// entries are in flight together, and the two must leave the same stdout
// and files.
#include <cstdio>
#include <cstring>

#include "common/errormes.h"
#include "common/status.h"
#include "decode_whole.h"
#include "files/entry.h"
#include "unqvz/front.h"

int main(int argc, char** argv)
{
    bool whole = argc > 1 && strcmp(argv[1], "--whole") == 0;
    if (whole) {
        argv[1] = argv[0];
        argv++;
        argc--;
    }
    find_rec rec;
    char dir[PATH_BUF];
    intptr_t search = unqvz_begin(argc, argv, &rec, dir);
    size_t dir_end = strlen(dir);
    do {
        dir[dir_end] = '\0';
        const char* name = plat_find_name(&rec);
        int32_t r = whole ? decode_whole(dir, name) : decode_qvz(dir, name);
        if (errormes(r, "decode_qvz") != ST_OK)
            printf("Failure > %s\n\n", name);
        else
            printf("Success > %s\n\n", name);
    } while (plat_find_next(search, &rec) == 0);
    plat_find_close(search);
    return 0;
}
