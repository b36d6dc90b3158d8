// The temporary files that an interrupt removes, kept alike on every
// platform: a slot per open one, holding its path from before the file
// exists until it is renamed or removed. The platform's own handler (a
// signal, a console control event) calls temp_remove_all. Only the
// platform layer includes this.
#ifndef UNQVZ_TEMP_SLOTS_H
#define UNQVZ_TEMP_SLOTS_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// Arms t->path (0, its slot in t->slot), or -1 when every slot is taken.
int temp_arm(plat_temp* t);
// Disarms t, if it is armed.
void temp_disarm(plat_temp* t);

// Brackets the creation of an armed file: false when the process is dying
// already, and nothing may be created.
bool temp_create_begin();
void temp_create_end();

// For the handler: marks the process dying, waits (nap, about 1 ms, at
// most 2,000 times) while creations on other threads are under way, so
// that a file created at that moment is armed in time, then removes every
// armed path. Async-signal-safe when nap and remove are.
void temp_remove_all(void (*nap)(), int (*remove)(const char*));

// dir + ".qvz" + 16 hex digits of tag + ".tmp" into out (cap bytes), which
// takes strlen(dir) + TEMP_NAME.
constexpr size_t TEMP_NAME = 25;
void temp_name(char* out, size_t cap, const char* dir, uint64_t tag);

// The platform's half of plat_temp_open: t's fields are set and t->path
// has room for dir's name; 0, or -1 with errno.
int temp_create(plat_temp* t, const char* dir, unsigned mode);
// Frees t->path once the file has no name of its own (errno kept).
void temp_free(plat_temp* t);

#endif
