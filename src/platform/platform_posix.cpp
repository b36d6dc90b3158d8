#include "platform/platform.h"
#include "platform/temp_slots.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <clocale>

#include <dirent.h>
#include <langinfo.h>
#if defined(__GLIBC__)
#  include <malloc.h>
#endif
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <strings.h>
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
    int dir;   // the directory searched, for plat_find_size; -1 when not open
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

// Each name is kept after one byte of its type (entry_type).
static int by_bytes(const void* a, const void* b)
{
    return strcmp(*static_cast<char* const*>(a) + 1, *static_cast<char* const*>(b) + 1);
}

static void free_search(search* s)
{
    for (size_t k = 0; k < s->count; k++)
        free(s->names[k]);
    free(s->names);
    if (s->dir != -1)
        close(s->dir);
    free(s);
}

// The type of the entry e of dir, from readdir where the file system
// tells, else from the entry itself (a link not followed); DT_UNKNOWN when
// it cannot be looked at.
static unsigned char entry_type(DIR* dir, const struct dirent* e)
{
    if (e->d_type != DT_UNKNOWN)
        return e->d_type;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return DT_UNKNOWN;
    return S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK
           : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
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
        size_t len = strlen(e->d_name);
        char* name = static_cast<char*>(malloc(len + 2));
        if (!name)
            return false;
        name[0] = char(entry_type(dir, e));
        memcpy(name + 1, e->d_name, len + 1);
        s->names[s->count++] = name;
    }
    return true;
}

// The record: the entry's bare name, NUL-terminated, and its type as
// entry_type tells it.
struct entry_rec {
    char name[260];
    unsigned char type;
};
static_assert(sizeof(entry_rec) <= sizeof(find_rec), "the record fits");

static entry_rec* entry_of(find_rec* rec)
{
    return reinterpret_cast<entry_rec*>(rec->raw);
}

static void fill(const search* s, find_rec* rec)
{
    const char* name = s->names[s->next] + 1;
    entry_rec* e = entry_of(rec);
    e->type = static_cast<unsigned char>(s->names[s->next][0]);
    size_t len = strlen(name);
    if (len >= sizeof e->name)   // cannot happen with NAME_MAX 255
        len = sizeof e->name - 1;
    memcpy(e->name, name, len);
    e->name[len] = '\0';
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
    if (s)
        s->dir = ok ? fcntl(dirfd(dir), F_DUPFD_CLOEXEC, 0) : -1;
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

uint64_t plat_find_size(intptr_t h, const find_rec* rec)
{
    const search* s = reinterpret_cast<const search*>(h);
    struct stat st;
    if (s->dir == -1 || fstatat(s->dir, plat_find_name(rec), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return 0;
    return uint64_t(st.st_size);
}

const char* plat_find_name(const find_rec* rec)
{
    return reinterpret_cast<const entry_rec*>(rec->raw)->name;
}

int plat_find_link(const find_rec* rec)
{
    unsigned char type = reinterpret_cast<const entry_rec*>(rec->raw)->type;
    return type == DT_UNKNOWN ? -1 : type == DT_LNK ? 1 : 0;
}

int plat_find_is_dir(const find_rec* rec)
{
    return reinterpret_cast<const entry_rec*>(rec->raw)->type == DT_DIR ? 1 : 0;
}

// The shell expands the patterns.
int plat_expands_patterns()
{
    return 0;
}

// O_NONBLOCK keeps a FIFO without a writer from hanging the open; it is
// cleared again before the file is read. 0, or -1 with fd closed.
static int blocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return 0;
}

static FILE* open_fd(int fd, const char* mode)
{
    if (blocking(fd) != 0)
        return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

// Only a regular file is opened: its type is known before the open (a
// device may act on open), and the file opened must be the one looked at.
// 0 with fd and st, PLAT_NOT_REGULAR when path is not a regular file,
// PLAT_LINK without follow for a link, -1 with errno.
static int open_regular(const char* path, bool follow, int* fd, struct stat* st)
{
    if ((follow ? stat(path, st) : lstat(path, st)) == -1)
        return -1;
    if (S_ISLNK(st->st_mode)) {
        errno = ELOOP;
        return PLAT_LINK;
    }
    if (!S_ISREG(st->st_mode)) {
        // Not a shortage: no second try helps.
        errno = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
        return PLAT_NOT_REGULAR;
    }
    *fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (*fd == -1)
        return -1;
    struct stat now;
    if (fstat(*fd, &now) == -1 || !S_ISREG(now.st_mode) || now.st_dev != st->st_dev ||
        now.st_ino != st->st_ino) {
        close(*fd);
        errno = EAGAIN;   // replaced between the look and the open
        return -1;
    }
    return 0;
}

static void id_of(const struct stat& st, plat_file_id* id)
{
    id->a = uint64_t(st.st_dev);
    id->b = uint64_t(st.st_ino);
}

plat_fd plat_open_read(const char* path, plat_file_id* id)
{
    int fd;
    struct stat st;
    if (open_regular(path, true, &fd, &st) != 0 || blocking(fd) != 0)
        return -1;
    if (id)
        id_of(st, id);
    return fd;
}

size_t plat_read(plat_fd fd, void* buf, size_t len, int* err)
{
    size_t got = 0;
    *err = 0;
    while (got < len) {
        ssize_t r = read(int(fd), static_cast<uint8_t*>(buf) + got, len - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            *err = errno;
            break;
        }
        if (r == 0)
            break;
        got += size_t(r);
    }
    return got;
}

int plat_write(plat_fd fd, const void* p, size_t n)
{
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = write(int(fd), c, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        c += w;
        n -= size_t(w);
    }
    return 0;
}

int plat_close(plat_fd fd)
{
    return fd == -1 || close(int(fd)) == 0 ? 0 : -1;
}

plat_fd plat_fd_of(FILE* f)
{
    return fileno(f);
}

void plat_exit(int status)
{
    exit(status);
}

static int64_t ns(const struct timespec& t)
{
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

static void describe(const struct stat& s, plat_stat* st)
{
    st->size = uint64_t(s.st_size);
    st->mtime_ns = ns(s.st_mtim);
    st->ctime_ns = ns(s.st_ctim);
    st->atime_ns = ns(s.st_atim);
    st->mode = unsigned(s.st_mode) & 07777;
    st->id = {uint64_t(s.st_dev), uint64_t(s.st_ino)};
    st->uid = uint32_t(s.st_uid);
    st->gid = uint32_t(s.st_gid);
}

int plat_remove_same(const char* path, const plat_stat* was)
{
    struct stat s;
    if (lstat(path, &s) != 0)
        return -1;
    plat_stat now;
    describe(s, &now);
    if (!S_ISREG(s.st_mode) || !plat_same_id(now.id, was->id) || now.size != was->size ||
        now.mtime_ns != was->mtime_ns || now.ctime_ns != was->ctime_ns)
        return PLAT_CHANGED;
    return unlink(path) == 0 ? 0 : -1;
}

int plat_open_input(const char* path, bool follow, FILE** f, plat_stat* st)
{
    *f = nullptr;
    int fd;
    struct stat s;
    int r = open_regular(path, follow, &fd, &s);
    if (r != 0)
        return r;
    describe(s, st);
    *f = open_fd(fd, "rb");
    return *f ? 0 : -1;
}

int plat_fstat(FILE* f, plat_stat* st)
{
    struct stat s;
    if (fstat(fileno(f), &s) == -1)
        return -1;
    describe(s, st);
    return 0;
}

int plat_pread(FILE* f, void* buf, size_t len, uint64_t off, size_t* got)
{
    *got = 0;
    while (*got < len) {
        ssize_t r = pread(fileno(f), static_cast<uint8_t*>(buf) + *got, len - *got,
                          off_t(off + *got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        *got += size_t(r);
    }
    return 0;
}

int plat_same_stream(FILE* a, FILE* b)
{
    struct stat sa, sb;
    if (fstat(fileno(a), &sa) == -1 || fstat(fileno(b), &sb) == -1)
        return 0;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

uint64_t plat_size_of(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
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

int plat_is_link(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

int plat_search_sees_new(const char*)
{
    return 0;
}

int plat_is_tty(FILE* f)
{
    return isatty(fileno(f));
}

int plat_binary(FILE*)
{
    return 0;
}

static void nap()
{
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);   // async-signal-safe
}

// Removes the temporary files still open, then dies of the signal.
static void on_signal(int sig)
{
    temp_remove_all(nap, unlink);
    signal(sig, SIG_DFL);
    raise(sig);
}

// The signals that interrupt a run (the threads the tools start take none
// of them: lib/thread.h).
static const int interrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void plat_start(plat_pipe pipe)
{
    // /dev/null opened read-only: writes to it fail with EBADF.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int nul = open("/dev/null", O_RDONLY);
        if (nul != -1 && nul != fd) {
            dup2(nul, fd);
            close(nul);
        }
    }
    signal(SIGXFSZ, SIG_IGN);
#if defined(M_ARENA_MAX)
    // Under an address-space limit the threads share one heap: each heap
    // of its own takes 64 MiB of address space, which would soon leave too
    // little for the data (the C library falls back to a shared one only
    // once the space is gone).
    struct rlimit as;
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY)
        mallopt(M_ARENA_MAX, 1);
#endif
    // A signal ignored at start (nohup, a background job) stays ignored.
    for (int sig : interrupts)
        if (signal(sig, on_signal) == SIG_IGN)
            signal(sig, SIG_IGN);
    if (pipe == PLAT_PIPE_IGNORED || signal(SIGPIPE, on_signal) == SIG_IGN)
        signal(SIGPIPE, SIG_IGN);
}

// 64 bits from the system's random source, so that no other user can
// plant a file or a link at the name before it is created.
static int random64(uint64_t* v)
{
    return getentropy(v, sizeof *v) == 0 ? 0 : -1;
}

static int random_name(plat_temp* t, const char* dir)
{
    uint64_t tag;
    if (random64(&tag) != 0)
        return -1;
    temp_name(t->path, strlen(dir) + TEMP_NAME, dir, tag);
    return 0;
}

// An unnamed file in dir, where the kernel and the file system have them
// and /proc/self/fd lets it be linked by an ordinary user: 0, 1 to make a
// named one instead, -1 with errno.
static int open_hidden(plat_temp* t, const char* dir, unsigned mode)
{
#if defined(O_TMPFILE)
    static const bool linkable = access("/proc/self/fd", X_OK) == 0;
    if (!linkable)
        return 1;
    // Readable too: a commit that may not replace the name copies it over.
    int fd = open(dir[0] ? dir : ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode & 0777);
    if (fd == -1)
        return errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL ? 1 : -1;
    t->fd = fd;
    t->hidden = 1;
    return 0;
#else
    (void)t;
    (void)dir;
    (void)mode;
    return 1;
#endif
}

int temp_create(plat_temp* t, const char* dir, unsigned mode)
{
    // The name a hidden file takes for a moment when it replaces one.
    if (random_name(t, dir) != 0)
        return -1;
    int h = open_hidden(t, dir, mode);
    if (h <= 0)
        return h;
    for (int tries = 0; tries < 100; tries++) {
        if (tries > 0 && random_name(t, dir) != 0)
            return -1;
        // Armed before it exists: an interrupt from here on removes it.
        int fd = -1;
        int err = EINTR;
        if (temp_create_begin()) {
            err = EMFILE;
            if (temp_arm(t) == 0) {
                fd = open(t->path, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                          mode & 0777);
                err = errno;
                if (fd == -1)
                    temp_disarm(t);
            }
            temp_create_end();
        }
        if (fd == -1) {
            if (err == EEXIST)
                continue;
            errno = err;
            return -1;
        }
        t->fd = fd;
        return 0;
    }
    errno = EEXIST;
    return -1;
}

FILE* plat_temp_stream(plat_temp* t)
{
    // On a copy of the handle, which stays open for the commit once the
    // stream is closed.
    int fd = dup(int(t->fd));
    if (fd == -1)
        return nullptr;
    t->f = fdopen(fd, "wb");
    if (!t->f) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return t->f;
}

void plat_temp_drop(plat_temp* t)
{
    int e = errno;   // the caller reports the failure that led here
    if (t->f)
        fclose(t->f);
    t->f = nullptr;
    if (t->fd != -1)
        close(int(t->fd));
    t->fd = -1;
    if (!t->hidden) {
        unlink(t->path);
        temp_disarm(t);
    }
    temp_free(t);
    errno = e;
}

int plat_temp_mode(plat_temp* t, unsigned mode)
{
    return fchmod(int(t->fd), mode & 0777);
}

// Where not permitted the file stays the user's, as a new one is.
static void own_as(int fd, uid_t uid, gid_t gid)
{
    if (fchown(fd, uid, gid) != 0)
        (void)!fchown(fd, uid_t(-1), gid);
}

void plat_temp_owner(plat_temp* t, const plat_stat* st)
{
    own_as(int(t->fd), uid_t(st->uid), gid_t(st->gid));
}

static struct timespec from_ns(int64_t t)
{
    int64_t s = t / 1000000000, r = t % 1000000000;
    if (r < 0) {   // before 1970: the nanoseconds count forward
        r += 1000000000;
        s--;
    }
    struct timespec ts;
    ts.tv_sec = time_t(s);
    ts.tv_nsec = long(r);
    return ts;
}

int plat_temp_times(plat_temp* t, const plat_stat* st)
{
    // After the last write, which would move the modification time.
    if (t->f && fflush(t->f) != 0)
        return -1;
    struct timespec ts[2] = {from_ns(st->atime_ns), from_ns(st->mtime_ns)};
    return futimens(int(t->fd), ts) == 0 ? 0 : -1;
}

int plat_name_ok(const char* name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ? -1 : 0;
}

int plat_name_kept(const char* name)
{
    return plat_name_ok(name);
}

plat_fd plat_open_in_place(const char* path, plat_file_id* id)
{
    int fd = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) == -1)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (ftruncate(fd, 0) == -1)
        err = errno;
    if (err) {
        close(fd);
        errno = err;
        return -1;
    }
    id_of(st, id);
    return blocking(fd) == 0 ? fd : -1;
}

// What has the name now: 1 a regular file, described in st; 0 anything else
// or nothing, which is replaced itself (a link or a FIFO is never followed).
static int regular_at(const char* path, struct stat* st)
{
    return lstat(path, st) == 0 && S_ISREG(st->st_mode);
}

// As "wb" would find the regular file st at path: one that may not be
// written is refused, and the new file fd takes its owner and group where
// the user may give them (root any, others a group of theirs), then its
// permission bits without the set-id ones, which new content must not
// inherit.
static int like_old(int fd, const char* path, const struct stat* st)
{
    if (access(path, W_OK) != 0)
        return -1;
    own_as(fd, st->st_uid, st->st_gid);
    return fchmod(fd, st->st_mode & 0777);
}

// Without replacing: the kernel's own test where it has one, else a hard
// link, which fails on an existing name, and the temporary name removed.
static bool moved_new(const plat_temp* t, const char* path)
{
#if defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, t->path, AT_FDCWD, path, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)   // EINVAL: not on this file system
        return false;
#endif
    if (link(t->path, path) != 0)
        return false;
    unlink(t->path);
    return true;
}

// t->path takes the name path. Over a regular file (file) the two names
// are exchanged and the old file's removed: a rename over a file makes
// ext4 start writing the new one's data out at once, on the commit's
// path, which took about half of each replacement (27 against 55 us).
static bool replaced(const plat_temp* t, const char* path, bool file)
{
#if defined(RENAME_EXCHANGE)
    if (file && renameat2(AT_FDCWD, t->path, AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
        if (unlink(t->path) == 0)
            return true;
        // What had the name became something else meanwhile (a
        // directory): back as it was.
        int err = errno;
        renameat2(AT_FDCWD, t->path, AT_FDCWD, path, RENAME_EXCHANGE);
        errno = err;
        return false;
    }
    // Gone meanwhile (ENOENT), or no exchange on this file system.
    if (file && errno != ENOENT && errno != EINVAL && errno != ENOSYS)
        return false;
#else
    (void)file;
#endif
    return rename(t->path, path) == 0;
}

static bool moved(const plat_temp* t, const char* path, plat_commit how, bool file)
{
    if (how == COMMIT_NEW)
        return moved_new(t, path);
    return replaced(t, path, file);
}

// The file open as fd, hidden or not, linked under path: by the descriptor
// itself where the kernel lets this process (it costs a few microseconds
// less than the path through /proc, on the path every entry commits by),
// else through /proc/self/fd.
static int link_self(int fd, const char* path)
{
#if defined(AT_EMPTY_PATH)
    static std::atomic<bool> by_fd{true};
    if (by_fd.load(std::memory_order_relaxed)) {
        if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT && errno != EPERM && errno != EINVAL)
            return -1;
        by_fd.store(false, std::memory_order_relaxed);
    }
#endif
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

// A hidden file, still open as fd, replaces what has the name (its own
// link found the name taken): a named temporary file for a moment, and a
// rename (file: over a regular file).
static bool linked_over(plat_temp* t, int fd, const char* path, plat_commit how, bool file)
{
    errno = EEXIST;
    if (how == COMMIT_NEW)
        return false;
    if (temp_arm(t) != 0) {
        errno = EMFILE;
        return false;
    }
    bool ok = link_self(fd, t->path) == 0;
    if (ok && !replaced(t, path, file)) {
        int err = errno;
        unlink(t->path);
        errno = err;
        ok = false;
    }
    temp_disarm(t);
    return ok;
}

// The temporary file fd written over the existing regular file at path,
// in place, as "wb" writes it: where the name may not be replaced but the
// file may be written. 0, or -1 with errno (the file may be cut, as after
// a failed write through "wb").
static int copy_over(plat_temp* t, int fd, const char* path)
{
    int to = int(plat_open_in_place(path, &t->placed_id));
    if (to == -1)
        return -1;
    uint8_t buf[65536];
    off_t at = 0;
    int err = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        if (plat_write(to, buf, size_t(n)) != 0) {
            err = errno;
            break;
        }
        at += n;
    }
    if (close(to) != 0 && !err)
        err = errno;
    errno = err;
    return err ? -1 : 0;
}

int plat_temp_close(plat_temp* t)
{
    if (!t->f) {
        // Written through the handle: a copy of it closed, checked, so that
        // a file system that reports writes only at a close (NFS) reports
        // them before the commit.
        int fd = dup(int(t->fd));
        if (fd != -1 && close(fd) == 0)
            return 0;
        plat_temp_drop(t);
        return -1;
    }
    // Under some C libraries fclose reports success after a failed flush,
    // so the flush and the error flag are checked on their own. The file
    // stays open as its handle: a hidden one is linked through it, and the
    // mode of a file it replaces is given through it.
    bool ok = fflush(t->f) == 0 && !ferror(t->f);
    int err = ok ? 0 : errno;
    if (fclose(t->f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    t->f = nullptr;
    if (!ok) {
        plat_temp_drop(t);
        errno = err ? err : EIO;
        return -1;
    }
    return 0;
}

int plat_temp_commit(plat_temp* t, const char* path, plat_commit how)
{
    if (t->f && plat_temp_close(t) != 0)
        return -1;
    int fd = int(t->fd);
    // A hidden file is linked first: where the name is free, as in a new
    // folder, that is the whole commit and the directory is searched once.
    if (t->hidden && link_self(fd, path) == 0) {
        close(fd);
        t->fd = -1;
        temp_free(t);
        return 0;
    }
    if (t->hidden && errno != EEXIST) {
        int err = errno;
        plat_temp_drop(t);
        errno = err;
        return -2;
    }
    struct stat st;
    bool taken = regular_at(path, &st) != 0;
    if (taken && how == COMMIT_OVERWRITE && like_old(fd, path, &st) != 0) {
        plat_temp_drop(t);
        return -1;
    }
    // The file replaced is held open for plat_close_held: the rename then
    // does not wait while the file system frees it.
    if (taken && how != COMMIT_NEW)
        t->old = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    bool ok = t->hidden ? linked_over(t, fd, path, how, taken) : moved(t, path, how, taken);
    int err = errno;
    if (!ok) {
        plat_close_held(t->old);
        t->old = -1;
        // The name may not be replaced (a sticky directory), the file may
        // be written: as "wb" writes it.
        bool placed = how == COMMIT_OVERWRITE && taken && (err == EPERM || err == EACCES) &&
                      copy_over(t, fd, path) == 0;
        err = errno;
        t->placed = placed;
        plat_temp_drop(t);
        errno = err;
        return placed ? 0 : -2;
    }
    close(fd);
    t->fd = -1;
    if (!t->hidden)
        temp_disarm(t);
    temp_free(t);
    return 0;
}

void plat_close_held(intptr_t old)
{
    if (old != -1)
        close(int(old));
}

// A POSIX name is bytes, whatever the program takes them for: the calls,
// the command line and the text are the same in both.
void plat_use_names(plat_names) {}

int plat_args(int*, char***)
{
    return 0;
}

int plat_text(FILE* f, const char* s)
{
    return fputs(s, f) < 0 ? -1 : 0;
}

// Whether a locale's name says UTF-8: "en_US.UTF-8", "C.utf8@euro".
static bool names_utf8(const char* name)
{
    const char* cs = strchr(name, '.');
    if (!cs)
        return false;
    size_t n = strcspn(++cs, "@");
    return (n == 5 && strncasecmp(cs, "utf-8", 5) == 0) || (n == 4 && strncasecmp(cs, "utf8", 4) == 0);
}

int plat_utf8_locale()
{
    if (setlocale(LC_CTYPE, "")) {
        const char* cs = nl_langinfo(CODESET);
        return cs && strcmp(cs, "UTF-8") == 0;
    }
    // A locale that is not installed (a container with C.UTF-8 alone, say):
    // by the name the environment gives it, as setlocale would take it.
    static const char* const vars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* var : vars) {
        const char* v = getenv(var);
        if (v && *v)
            return names_utf8(v);
    }
    return 0;
}

unsigned plat_open_max()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return 1u << 20;
    return rl.rlim_cur > 8 ? rl.rlim_cur > (1u << 20) ? 1u << 20 : unsigned(rl.rlim_cur) : 8;
}

unsigned plat_open_room(unsigned want)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
        rlim_t was = rl.rlim_cur;
        rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > want ? want : rl.rlim_max;
        if (rl.rlim_cur > was)
            setrlimit(RLIMIT_NOFILE, &rl);
    }
    unsigned n = plat_open_max();
    n = n < want ? n : want;
    // The table holds its highest descriptor: one made there and closed.
    int fd = n > 3 ? dup2(0, int(n) - 1) : -1;
    if (fd != -1)
        close(fd);
    return plat_open_max();
}

int plat_short_of(int err)
{
    switch (err) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN:
        return 1;
    default:
        return 0;
    }
}

int plat_case_folds(const char* path)
{
    size_t len = strlen(path);
    char* other = static_cast<char*>(malloc(len + 1));
    if (!other)
        return 1;
    memcpy(other, path, len + 1);
    const char* slash = strrchr(path, '/');
    bool letter = false;
    for (size_t k = slash ? size_t(slash - path) + 1 : 0; k < len; k++) {
        char c = other[k];
        if (c >= 'a' && c <= 'z')
            other[k] = char(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            other[k] = char(c - 'A' + 'a');
        else
            continue;
        letter = true;
    }
    struct stat st;
    int folds = !letter || lstat(other, &st) == 0 || errno != ENOENT;
    free(other);
    return folds;
}

int plat_dir_of(const char* path, plat_file_id* id)
{
    const char* slash = strrchr(path, '/');
    struct stat st;
    int r;
    if (!slash) {
        r = stat(".", &st);
    } else {
        size_t dlen = size_t(slash - path) + 1;
        char* dir = static_cast<char*>(malloc(dlen + 1));
        if (!dir)
            return -1;
        memcpy(dir, path, dlen);
        dir[dlen] = '\0';
        r = stat(dir, &st);
        free(dir);
    }
    if (r != 0)
        return -1;
    id_of(st, id);
    return 0;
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

// The tree under plat_walk: one path buffer for every level, and each
// directory read whole and closed before its entries are looked at, so
// that a deep tree holds no descriptor per level.
struct walk {
    char path[PLAT_WALK_PATH];
    int (*fn)(void*, const char*, int, uint64_t);
    void* ctx;
};

// The names in the directory path, but "." and "..": 0, or -1 with
// errno (*names freed).
static int read_names(const char* path, char*** names, size_t* count)
{
    *names = nullptr;
    *count = 0;
    DIR* dir = opendir(path);
    if (!dir)
        return -1;
    size_t cap = 0;
    int err = 0;
    errno = 0;
    while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (*count == cap) {
            size_t ncap = cap ? cap * 2 : 16;
            char** grown = static_cast<char**>(realloc(*names, ncap * sizeof *grown));
            if (!grown) {
                err = ENOMEM;
                break;
            }
            *names = grown;
            cap = ncap;
        }
        char* name = strdup(e->d_name);
        if (!name) {
            err = ENOMEM;
            break;
        }
        (*names)[(*count)++] = name;
        errno = 0;
    }
    if (!err && errno)
        err = errno;   // readdir failed
    closedir(dir);
    if (err) {
        for (size_t k = 0; k < *count; k++)
            free((*names)[k]);
        free(*names);
        *names = nullptr;
        *count = 0;
        errno = err;
        return -1;
    }
    return 0;
}

// The entries of the directory at w->path, of length len: fn's first
// non-zero value, or 0. Below the top a directory that cannot be read is
// told to fn; the top one gives -1.
static int walk_dir(walk* w, size_t len, bool top)
{
    char** names;
    size_t count;
    if (read_names(w->path, &names, &count) != 0)
        return top ? -1 : w->fn(w->ctx, w->path, WALK_UNREADABLE, 0);
    size_t sep = len > 0 && w->path[len - 1] != '/' ? 1 : 0;
    int r = 0;
    for (size_t k = 0; k < count && r == 0; k++) {
        size_t n = strlen(names[k]);
        if (len + sep + n >= sizeof w->path) {
            w->path[len] = '\0';
            errno = ENAMETOOLONG;
            r = w->fn(w->ctx, w->path, WALK_UNREADABLE, 0);
            continue;
        }
        if (sep)
            w->path[len] = '/';
        memcpy(w->path + len + sep, names[k], n + 1);
        struct stat st;
        if (lstat(w->path, &st) != 0)
            r = w->fn(w->ctx, w->path, WALK_UNREADABLE, 0);
        else if (S_ISDIR(st.st_mode))
            r = walk_dir(w, len + sep + n, false);
        else
            r = w->fn(w->ctx, w->path,
                      S_ISREG(st.st_mode)   ? WALK_FILE
                      : S_ISLNK(st.st_mode) ? WALK_LINK
                                            : WALK_OTHER,
                      uint64_t(st.st_size));
    }
    w->path[len] = '\0';
    for (size_t k = 0; k < count; k++)
        free(names[k]);
    free(names);
    return r;
}

int plat_walk(const char* dir, int (*fn)(void* ctx, const char* path, int kind, uint64_t size),
              void* ctx)
{
    // The directory named is followed if it is a link; nothing below it.
    struct stat st;
    if (stat(dir, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode))
        return PLAT_NOT_DIR;
    size_t len = strlen(dir);
    if (len >= PLAT_WALK_PATH) {
        errno = ENAMETOOLONG;
        return -1;
    }
    walk* w = static_cast<walk*>(malloc(sizeof(walk)));
    if (!w)
        return -1;
    memcpy(w->path, dir, len + 1);
    w->fn = fn;
    w->ctx = ctx;
    int r = walk_dir(w, len, true);
    int err = errno;
    free(w);
    errno = err;
    return r;
}
