#include "platform/temp_slots.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// As many as the unpacker's entries in flight, each with a named
// temporary file where the file system has no unnamed ones, and more.
static const size_t slots = 8192;
static std::atomic<const char*> armed[slots];
static std::atomic<size_t> hint;   // where the last one was armed
static std::atomic<int> creating;
static thread_local int creating_here;   // this thread is one of them
static std::atomic<int> dying;

int temp_arm(plat_temp* t)
{
    // From the last one on, so that thousands armed cost no long search.
    size_t from = hint.load(std::memory_order_relaxed);
    for (size_t k = 0; k < slots; k++) {
        size_t at = (from + k) % slots;
        const char* none = nullptr;
        if (armed[at].compare_exchange_strong(none, t->path)) {
            hint.store(at + 1, std::memory_order_relaxed);
            t->slot = int(at);
            return 0;
        }
    }
    return -1;
}

void temp_disarm(plat_temp* t)
{
    if (t->slot < 0)
        return;
    const char* p = t->path;
    armed[t->slot].compare_exchange_strong(p, nullptr);
    t->slot = -1;
}

bool temp_create_begin()
{
    // Counted before dying is read, while temp_remove_all sets dying before it reads the count, so
    // at least one side sees the other.
    creating++;
    creating_here = 1;
    if (!dying)
        return true;
    temp_create_end();
    return false;
}

void temp_create_end()
{
    creating_here = 0;
    creating--;
}

// A handler that runs on a thread that is itself creating one must not
// wait for itself.
void temp_remove_all(void (*nap)(), int (*remove)(const char*))
{
    dying = 1;
    for (int k = 0; creating != creating_here && k < 2000; k++)
        nap();
    for (auto& slot : armed)
        if (const char* p = slot.load())
            remove(p);
}

void temp_name(char* out, size_t cap, const char* dir, uint64_t tag)
{
    snprintf(out, cap, "%s.qvz%016llx.tmp", dir, static_cast<unsigned long long>(tag));
}

int plat_temp_open(plat_temp* t, const char* dir, unsigned mode)
{
    t->f = nullptr;
    t->fd = -1;
    t->old = -1;
    t->hidden = 0;
    t->placed = 0;
    t->slot = -1;
    size_t len = strlen(dir) + TEMP_NAME;
    t->path = len <= PLAT_TEMP_PATH ? static_cast<char*>(malloc(len)) : nullptr;
    if (!t->path) {
        errno = len <= PLAT_TEMP_PATH ? ENOMEM : ENAMETOOLONG;
        return -1;
    }
    if (temp_create(t, dir, mode) == 0)
        return 0;
    temp_free(t);
    return -1;
}

void temp_free(plat_temp* t)
{
    int e = errno;
    free(t->path);
    t->path = nullptr;
    errno = e;
}
