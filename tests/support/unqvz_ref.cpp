// unqvz_ref PATTERN: the unpacker's driver as designed, entry after entry
// through decode_qvz, which holds each container whole in memory. The
// end-to-end suite runs it beside unqvz, whose entries are streamed and in
// flight together, and the two must leave the same stdout and files.
#include <cstdio>
#include <cstring>

#include "common/errormes.h"
#include "common/status.h"
#include "container/qvz.h"
#include "platform/platform.h"

int main(int argc, char** argv)
{
    plat_start();
    errormes_utf8(plat_utf8_locale() != 0);
    printf("QVZ decompressor v1.02\nCopyright (C) 2026 the unqvz developers\n\n");
    if (argc < 2) {
        printf("usage : unqvz [Drive:][Path]SourceFileName\n");
        plat_exit(0);
    }
    const char* arg = argv[1];
    if (strlen(arg) >= PATH_BUF)
        plat_exit(errormes(ERR_NO_FILE, nullptr));
    find_rec rec;
    intptr_t search = plat_find_first(arg, &rec);
    if (search == -1)
        plat_exit(errormes(ERR_NO_FILE, nullptr));
    char dir[PATH_BUF];
    get_fname(arg, dir, nullptr, nullptr);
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
