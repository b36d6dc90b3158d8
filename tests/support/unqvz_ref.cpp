// unqvz_ref PATTERN: the unpacker's driver in its plain form, entry after entry
// through decode_qvz, which holds each container whole in memory. The
// end-to-end suite runs it beside unqvz, whose entries are streamed and in
// flight together, and the two must leave the same stdout and files.
#include <cstdio>
#include <cstring>

#include "common/errormes.h"
#include "common/status.h"
#include "container/qvz.h"
#include "platform/platform.h"
#include "unqvz/unpack.h"

int main(int argc, char** argv)
{
    find_rec rec;
    char dir[PATH_BUF];
    intptr_t search = unqvz_begin(argc, argv, &rec, dir);
    size_t dir_end = strlen(dir);
    do {
        dir[dir_end] = '\0';
        const char* name = plat_find_name(&rec);
        if (errormes(decode_qvz(dir, name), "decode_qvz") != ST_OK)
            printf("Failure > %s\n\n", name);
        else
            printf("Success > %s\n\n", name);
    } while (plat_find_next(search, &rec) == 0);
    plat_find_close(search);
    return 0;
}
