#ifndef UNQVZ_ERRORMES_H
#define UNQVZ_ERRORMES_H

#include <cstdint>

// Prints the message of a code below -1 on stdout, after the prefix
// "Error!  ", and returns -1 for it; returns any other code unchanged and
// prints nothing. label (a function or file name, or null) fills the "%s"
// of the codes from -201 down.
int32_t errormes(int32_t code, const char* label);

// The texts in UTF-8 from now on (a POSIX locale that says UTF-8), or in
// Shift-JIS bytes, the default. Once, at the start, before any thread.
void errormes_utf8(bool on);

#endif
