// The front of unqvz: what it says before any entry, and its one argument.
#ifndef UNQVZ_FRONT_H
#define UNQVZ_FRONT_H

#include <cstdint>

#include "common/paths.h"
#include "platform/platform.h"

// The banner, the usage line without an argument, the argument's length
// and the search's start, ending the process with the
// message of code -104 when nothing matches. Gives the search, with rec
// its first entry and dir the argument's directory part.
intptr_t unqvz_begin(int argc, char** argv, find_rec* rec, char dir[PATH_BUF]);

#endif
