#include "platform/temp_slots.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const size_t slots = 256;
static std::atomic<const char*> armed[slots];
static std::atomic<int> creating;
static thread_local int creating_here;   // this thread is one of them
static std::atomic<int> dying;

int temp_arm(const char* path)
{
    for (auto& slot : armed) {
        const char* none = nullptr;
        if (slot.compare_exchange_strong(none, path))
            return 0;
    }
    return -1;
}

void temp_disarm(const char* path)
{
    for (auto& slot : armed) {
        const char* p = path;
        if (slot.compare_exchange_strong(p, nullptr))
            return;
    }
}

bool temp_create_begin()
{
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
