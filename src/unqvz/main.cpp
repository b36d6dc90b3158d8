// unqvz: unpacks every container that a path pattern matches into the
// current directory.
#include <cstdio>
#include <cstring>

#include "common/errormes.h"
#include "common/status.h"
#include "unqvz/unpack.h"
#include "container/qvz.h"
#include "platform/platform.h"

static const char banner[] =
    "QVZ decompressor v1.02\n"
    "Copyright (C) 2026 the unqvz developers\n"
    "\n";

int main(int argc, char** argv)
{
    plat_start();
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

    find_rec rec;
    intptr_t search = plat_find_first(arg, &rec);
    if (search == -1)
        plat_exit(errormes(ERR_NO_FILE, nullptr));

    // With only the directory part asked for, a path this short cannot fail.
    char dir[PATH_BUF];
    get_fname(arg, dir, nullptr, nullptr);
    unpack_all(search, &rec, dir);

    plat_find_close(search);
    return 0;
}
