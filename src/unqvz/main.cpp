// unqvz: unpacks every container that a path pattern matches into the
// current directory.
#include "platform/platform.h"
#include "unqvz/front.h"
#include "unqvz/inflight.h"

int main(int argc, char** argv)
{
    find_rec rec;
    char dir[PATH_BUF];
    intptr_t search = unqvz_begin(argc, argv, &rec, dir);
    unpack_all(search, &rec, dir);
    plat_find_close(search);
    return 0;
}
