#include "unqvz/front.h"

#include <cstdio>
#include <cstring>

#include "common/errormes.h"
#include "common/paths.h"
#include "common/status.h"

static const char banner[] =
    "QVZ decompressor v1.02\n"
    "Copyright (C) 2026 the unqvz developers\n"
    "\n";

intptr_t unqvz_begin(int argc, char** argv, find_rec* rec, char dir[PATH_BUF])
{
    // The loop goes on whatever printing gives: a closed stdout stops no
    // entry from being written.
    plat_start(PLAT_PIPE_IGNORED);
    errormes_utf8(plat_utf8_locale() != 0);
    printf("%s", banner);

    // argc is 0 when the program is started with an empty argument vector.
    if (argc < 2) {
        printf("usage : unqvz [Drive:][Path]SourceFileName\n");
        plat_exit(0);
    }
    const char* arg = argv[1];
    if (strlen(arg) >= PATH_BUF)
        plat_exit(errormes(ERR_NO_FILE, nullptr));

    intptr_t search = plat_find_first(arg, rec);
    if (search == -1)
        plat_exit(errormes(ERR_NO_FILE, nullptr));

    // With only the directory part asked for, a path this short cannot fail.
    get_fname(arg, dir, nullptr, nullptr);
    return search;
}
