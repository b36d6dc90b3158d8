#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// POSIX paths: '/' alone separates, and UTF-8 never hides an ASCII byte
// inside a multibyte character.
static const path_rules posix_rules = {"/", false, nullptr};

const path_rules* plat_path_rules()
{
    return &posix_rules;
}

// The whole directory is read and sorted when the search starts, so the
// entries come in ascending byte order on every machine.
struct search {
    char** names;
    size_t count;
    size_t next;
};

// '*' matches any run of bytes, '?' one byte, anything else itself. A
// mismatch after a '*' retries that '*' one byte further on, which keeps
// the match linear in practice and never recursive.
static bool wild_match(const char* p, const char* s)
{
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*s) {
        if (*p == '*') {
            star = p++;
            resume = s;
        } else if (*p == '?' || (*p != '\0' && *p == *s)) {
            p++;
            s++;
        } else if (star) {
            p = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*')
        p++;
    return *p == '\0';
}

static int by_bytes(const void* a, const void* b)
{
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

static void free_search(search* s)
{
    for (size_t k = 0; k < s->count; k++)
        free(s->names[k]);
    free(s->names);
    free(s);
}

// Collects the names in dir that match pat; false when out of memory.
static bool collect(DIR* dir, const char* pat, search* s)
{
    size_t cap = 0;
    while (struct dirent* e = readdir(dir)) {
        if (!wild_match(pat, e->d_name))
            continue;
        if (s->count == cap) {
            size_t ncap = cap ? cap * 2 : 16;
            char** grown = static_cast<char**>(realloc(s->names, ncap * sizeof *grown));
            if (!grown)
                return false;
            s->names = grown;
            cap = ncap;
        }
        char* name = strdup(e->d_name);
        if (!name)
            return false;
        s->names[s->count++] = name;
    }
    return true;
}

static void fill(const search* s, find_rec* rec)
{
    const char* name = s->names[s->next];
    size_t len = strlen(name);
    if (len >= sizeof rec->name)   // cannot happen with NAME_MAX 255
        len = sizeof rec->name - 1;
    memcpy(rec->name, name, len);
    rec->name[len] = '\0';
}

intptr_t plat_find_first(const char* pattern, find_rec* rec)
{
    const char* slash = strrchr(pattern, '/');
    const char* pat = slash ? slash + 1 : pattern;
    if (*pat == '\0')
        return -1;

    char* dirname = nullptr;
    if (slash) {
        size_t dlen = size_t(slash - pattern) + 1;
        dirname = static_cast<char*>(malloc(dlen + 1));
        if (!dirname)
            return -1;
        memcpy(dirname, pattern, dlen);
        dirname[dlen] = '\0';
    }
    DIR* dir = opendir(dirname ? dirname : ".");
    free(dirname);
    if (!dir)
        return -1;

    search* s = static_cast<search*>(calloc(1, sizeof *s));
    bool ok = s && collect(dir, pat, s);
    closedir(dir);
    if (!s)
        return -1;
    if (!ok || s->count == 0) {
        free_search(s);
        return -1;
    }
    qsort(s->names, s->count, sizeof *s->names, by_bytes);
    fill(s, rec);
    s->next = 1;
    return reinterpret_cast<intptr_t>(s);
}

int plat_find_next(intptr_t h, find_rec* rec)
{
    search* s = reinterpret_cast<search*>(h);
    if (s->next >= s->count)
        return 1;
    fill(s, rec);
    s->next++;
    return 0;
}

void plat_find_close(intptr_t h)
{
    free_search(reinterpret_cast<search*>(h));
}

const char* plat_find_name(const find_rec* rec)
{
    return rec->name;
}

// O_NONBLOCK keeps a FIFO without a writer from hanging the open; it is
// cleared again before the stream is used.
static FILE* open_fd(int fd, const char* mode)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, mode);
    if (!f)
        close(fd);
    return f;
}

FILE* plat_open_read(const char* path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd == -1)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    return open_fd(fd, "rb");
}

// A FIFO without a reader fails here (ENXIO) instead of blocking the run.
FILE* plat_open_write(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd == -1)
        return nullptr;
    return open_fd(fd, "wb");
}

void plat_exit(int status)
{
    exit(status);
}

int plat_open_input(const char* path, FILE** f, uint64_t* size)
{
    *f = nullptr;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd == -1)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == -1) {
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return 1;
    }
    *size = uint64_t(st.st_size);
    *f = open_fd(fd, "rb");
    return *f ? 0 : -1;
}

int plat_file_size(FILE* f, uint64_t* size)
{
    struct stat st;
    if (fstat(fileno(f), &st) == -1)
        return -1;
    *size = uint64_t(st.st_size);
    return 0;
}

int plat_same_file(const char* a, const char* b)
{
    struct stat sa, sb;
    if (stat(a, &sa) == -1 || stat(b, &sb) == -1)
        return 0;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int plat_exists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

int plat_is_tty(FILE* f)
{
    return isatty(fileno(f));
}

int plat_binary(FILE*)
{
    return 0;
}

// The temporary file an interrupt removes. The handler reads these only;
// armed is cleared before the path changes.
static char temp_path[4096];
static volatile sig_atomic_t temp_armed;
static bool handlers_set;

static void on_signal(int sig)
{
    if (temp_armed)
        unlink(temp_path);   // async-signal-safe
    signal(sig, SIG_DFL);
    raise(sig);
}

static void set_handlers()
{
    if (handlers_set)
        return;
    handlers_set = true;
    // A signal ignored at start (nohup, a background job) stays ignored.
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : sigs)
        if (signal(sig, on_signal) == SIG_IGN)
            signal(sig, SIG_IGN);
}

FILE* plat_open_temp(const char* dir, char* tmp, size_t cap)
{
    // dir + ".qvz" + 8 hex digits + ".tmp"
    size_t dlen = strlen(dir);
    if (dlen + 16 >= cap || dlen + 16 >= sizeof temp_path) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    set_handlers();
    static unsigned serial;
    unsigned seed = unsigned(getpid()) * 2654435761u ^ unsigned(time(nullptr));
    for (int tries = 0; tries < 100; tries++) {
        unsigned tag = seed + serial++ * 40503u;
        snprintf(tmp, cap, "%s.qvz%08x.tmp", dir, tag & 0xFFFFFFFFu);
        int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
        if (fd == -1) {
            if (errno == EEXIST)
                continue;
            return nullptr;
        }
        temp_armed = 0;
        memcpy(temp_path, tmp, strlen(tmp) + 1);
        temp_armed = 1;
        FILE* f = fdopen(fd, "wb");
        if (!f) {
            int e = errno;
            close(fd);
            plat_drop_temp(tmp);
            errno = e;
        }
        return f;
    }
    return nullptr;   // errno is EEXIST
}

int plat_replace(const char* tmp, const char* path)
{
    if (rename(tmp, path) == -1)
        return -1;
    temp_armed = 0;
    return 0;
}

void plat_drop_temp(const char* tmp)
{
    int e = errno;   // the caller reports the failure that led here
    temp_armed = 0;
    unlink(tmp);
    errno = e;
}

// Buffers of 4 MiB and more come from mmap, aligned to 2 MiB and marked for
// transparent huge pages where the system has them: faulting in a GiB of
// small pages costs several times more.
static const size_t big_min = size_t(4) << 20;
static const size_t huge_align = size_t(2) << 20;

static size_t page_round(size_t n)
{
    size_t pg = size_t(sysconf(_SC_PAGESIZE));
    return (n + pg - 1) / pg * pg;
}

void* plat_big_alloc(size_t n)
{
    if (n < big_min)
        return malloc(n);
    size_t len = page_round(n);
    size_t span = len + huge_align;
    void* m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    uintptr_t start = uintptr_t(m);
    uintptr_t at = (start + huge_align - 1) & ~uintptr_t(huge_align - 1);
    if (at > start)
        munmap(m, at - start);
    if (start + span > at + len)
        munmap(reinterpret_cast<void*>(at + len), start + span - (at + len));
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(at), len, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(at);
}

void plat_big_free(void* p, size_t n)
{
    if (!p)
        return;
    if (n < big_min)
        free(p);
    else
        munmap(p, page_round(n));
}
