// rand_s, the C runtime's call of the system's random source.
#define _CRT_RAND_S

#include "platform/platform.h"
#include "platform/temp_slots.h"

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

static int win_is_lead(unsigned char c)
{
    return IsDBCSLeadByte(c) ? 1 : 0;
}

// The directory search takes both '\' and '/', and "C:name" looks in the
// current directory of drive C:, so the prefix must end at any of them.
static const path_rules win_rules = {"\\/", true, win_is_lead};

const path_rules* plat_path_rules()
{
    return &win_rules;
}

static_assert(sizeof(WIN32_FIND_DATAA) <= sizeof(find_rec), "the record fits");

static WIN32_FIND_DATAA* data_of(find_rec* rec)
{
    return reinterpret_cast<WIN32_FIND_DATAA*>(rec->raw);
}

intptr_t plat_find_first(const char* pattern, find_rec* rec)
{
    HANDLE h = FindFirstFileA(pattern, data_of(rec));
    return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(h);
}

int plat_find_next(intptr_t search, find_rec* rec)
{
    return FindNextFileA(reinterpret_cast<HANDLE>(search), data_of(rec)) ? 0 : 1;
}

void plat_find_close(intptr_t search)
{
    FindClose(reinterpret_cast<HANDLE>(search));
}

uint64_t plat_find_size(intptr_t, const find_rec* rec)
{
    const WIN32_FIND_DATAA* d = reinterpret_cast<const WIN32_FIND_DATAA*>(rec->raw);
    if (d->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return 0;
    return uint64_t(d->nFileSizeHigh) << 32 | d->nFileSizeLow;
}

const char* plat_find_name(const find_rec* rec)
{
    return reinterpret_cast<const WIN32_FIND_DATAA*>(rec->raw)->cFileName;
}

int plat_find_link(const find_rec* rec)
{
    DWORD attr = reinterpret_cast<const WIN32_FIND_DATAA*>(rec->raw)->dwFileAttributes;
    return (attr & FILE_ATTRIBUTE_REPARSE_POINT) ? 1 : 0;
}

int plat_find_is_dir(const find_rec* rec)
{
    DWORD attr = reinterpret_cast<const WIN32_FIND_DATAA*>(rec->raw)->dwFileAttributes;
    return (attr & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
}

// cmd hands '*' and '?' on as typed, and no C runtime start-up expands
// them here.
int plat_expands_patterns()
{
    return 1;
}

void plat_exit(int status)
{
    fflush(nullptr);
    ExitProcess(static_cast<UINT>(status));
}

// The errno for the last Win32 failure, so that messages read as on POSIX.
static void set_errno_from_win32()
{
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        errno = EACCES;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        errno = EEXIST;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        errno = ENAMETOOLONG;
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
        errno = ENOMEM;
        break;
    case ERROR_TOO_MANY_OPEN_FILES:
        errno = EMFILE;
        break;
    default:
        errno = EIO;
        break;
    }
}

static void id_of(const BY_HANDLE_FILE_INFORMATION& info, plat_file_id* id)
{
    id->a = info.dwVolumeSerialNumber;
    id->b = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
}

// Only a file on a disk is opened: a DOS device name fails before any
// open (aux.bin would wait on a serial port, con.bin on the keyboard), and
// what CreateFileA opened must be a disk file that is not a directory.
// 0 with the handle (and its identity in id, when not null),
// PLAT_NOT_REGULAR when path is no such file, PLAT_LINK without follow
// when it is a symbolic link or a junction, -1 with errno.
static int open_disk_file(const char* path, bool follow, HANDLE* h, plat_file_id* id)
{
    if (plat_dos_device(path)) {
        errno = EINVAL;   // not a shortage: no second try helps
        return PLAT_NOT_REGULAR;
    }
    // Without follow the name itself is opened, so that what is looked at
    // is what would be read.
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    *h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, flags, nullptr);
    if (*h == INVALID_HANDLE_VALUE) {
        // A directory cannot be opened this way.
        set_errno_from_win32();
        DWORD attr = GetFileAttributesA(path);
        if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) {
            errno = EISDIR;
            return PLAT_NOT_REGULAR;
        }
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(*h) != FILE_TYPE_DISK || !GetFileInformationByHandle(*h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        bool dir = GetFileType(*h) == FILE_TYPE_DISK &&
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        CloseHandle(*h);
        errno = dir ? EISDIR : EINVAL;
        return PLAT_NOT_REGULAR;
    }
    if (!follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        FILE_ATTRIBUTE_TAG_INFO tag;
        bool link = GetFileInformationByHandleEx(*h, FileAttributeTagInfo, &tag, sizeof tag) &&
                    (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK ||
                     tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
        CloseHandle(*h);
        if (link) {
            errno = ELOOP;
            return PLAT_LINK;
        }
        // Another kind (a deduplicated or cloud file) is the file itself.
        return open_disk_file(path, true, h, id);
    }
    if (id)
        id_of(info, id);
    return 0;
}

// The handle as the FILE* that the rest reads.
static FILE* read_stream(HANDLE h)
{
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd == -1) {
        CloseHandle(h);
        errno = EMFILE;
        return nullptr;
    }
    FILE* f = _fdopen(fd, "rb");
    if (!f) {
        _close(fd);
        errno = ENOMEM;
    }
    return f;
}

plat_fd plat_open_read(const char* path, plat_file_id* id)
{
    HANDLE h;
    return open_disk_file(path, true, &h, id) == 0 ? reinterpret_cast<plat_fd>(h) : -1;
}

// At most 1 GiB a call: ReadFile and WriteFile count in 32 bits.
static DWORD part(size_t n)
{
    return n > 0x40000000 ? 0x40000000 : DWORD(n);
}

size_t plat_read(plat_fd fd, void* buf, size_t len, int* err)
{
    HANDLE h = reinterpret_cast<HANDLE>(fd);
    size_t got = 0;
    *err = 0;
    while (got < len) {
        DWORD n = 0;
        if (!ReadFile(h, static_cast<uint8_t*>(buf) + got, part(len - got), &n, nullptr)) {
            // A pipe whose writer has gone is at its end.
            if (GetLastError() != ERROR_BROKEN_PIPE) {
                set_errno_from_win32();
                *err = errno;
            }
            break;
        }
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

int plat_write(plat_fd fd, const void* p, size_t n)
{
    HANDLE h = reinterpret_cast<HANDLE>(fd);
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        DWORD w = 0;
        if (!WriteFile(h, c, part(n), &w, nullptr)) {
            set_errno_from_win32();
            return -1;
        }
        c += w;
        n -= w;
    }
    return 0;
}

int plat_close(plat_fd fd)
{
    if (fd == -1 || CloseHandle(reinterpret_cast<HANDLE>(fd)))
        return 0;
    set_errno_from_win32();
    return -1;
}

plat_fd plat_fd_of(FILE* f)
{
    return _get_osfhandle(_fileno(f));
}

// A FILETIME counts 100 ns ticks from 1601; in nanoseconds from 1970, as
// on POSIX, it fits 64 bits until 2262.
static const int64_t ticks_1601_to_1970 = 116444736000000000;

static int64_t unix_ns(FILETIME ft)
{
    int64_t t = int64_t(uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
    return (t - ticks_1601_to_1970) * 100;
}

static FILETIME filetime(int64_t ns)
{
    uint64_t t = uint64_t(ns / 100 + ticks_1601_to_1970);
    FILETIME ft;
    ft.dwLowDateTime = DWORD(t);
    ft.dwHighDateTime = DWORD(t >> 32);
    return ft;
}

static int describe(HANDLE h, plat_stat* st)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) {
        set_errno_from_win32();
        return -1;
    }
    st->size = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    st->mtime_ns = unix_ns(info.ftLastWriteTime);
    st->ctime_ns = st->mtime_ns;
    st->atime_ns = unix_ns(info.ftLastAccessTime);
    st->mode = 0666;
    id_of(info, &st->id);
    st->uid = st->gid = 0;
    return 0;
}

int plat_open_input(const char* path, bool follow, FILE** f, plat_stat* st)
{
    *f = nullptr;
    HANDLE h;
    int r = open_disk_file(path, follow, &h, nullptr);
    if (r != 0)
        return r;
    if (describe(h, st) != 0) {
        CloseHandle(h);
        return -1;
    }
    *f = read_stream(h);
    return *f ? 0 : -1;
}

static HANDLE stream_handle(FILE* f)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
}

int plat_fstat(FILE* f, plat_stat* st)
{
    HANDLE h = stream_handle(f);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    return describe(h, st);
}

// ReadFile with an offset reads there on a synchronous handle too.
int plat_pread(FILE* f, void* buf, size_t len, uint64_t off, size_t* got)
{
    *got = 0;
    HANDLE h = stream_handle(f);
    while (*got < len) {
        OVERLAPPED at = {};
        uint64_t pos = off + *got;
        at.Offset = DWORD(pos);
        at.OffsetHigh = DWORD(pos >> 32);
        size_t want = len - *got;
        DWORD n = 0;
        if (!ReadFile(h, static_cast<uint8_t*>(buf) + *got,
                      want > 0x40000000 ? 0x40000000 : DWORD(want), &n, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            set_errno_from_win32();
            return -1;
        }
        if (n == 0)
            break;
        *got += n;
    }
    return 0;
}

int plat_same_stream(FILE* a, FILE* b)
{
    BY_HANDLE_FILE_INFORMATION ia, ib;
    HANDLE ha = stream_handle(a), hb = stream_handle(b);
    if (ha == INVALID_HANDLE_VALUE || hb == INVALID_HANDLE_VALUE ||
        !GetFileInformationByHandle(ha, &ia) || !GetFileInformationByHandle(hb, &ib))
        return 0;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

static bool file_id(const char* path, BY_HANDLE_FILE_INFORMATION* info)
{
    // No access asked: works on files that are open elsewhere, and on
    // directories with FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
}

uint64_t plat_size_of(const char* path)
{
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (plat_dos_device(path) || !GetFileAttributesExA(path, GetFileExInfoStandard, &d) ||
        (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return 0;
    return uint64_t(d.nFileSizeHigh) << 32 | d.nFileSizeLow;
}

int plat_same_file(const char* a, const char* b)
{
    BY_HANDLE_FILE_INFORMATION ia, ib;
    if (!file_id(a, &ia) || !file_id(b, &ib))
        return 0;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

int plat_exists(const char* path)
{
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

int plat_is_link(const char* path)
{
    DWORD attr = GetFileAttributesA(path);
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The file is opened for deletion by its name itself, looked at through
// the handle and marked for deletion there: what is removed is what was
// looked at.
int plat_remove_same(const char* path, const plat_stat* was)
{
    HANDLE h = CreateFileA(path, DELETE | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_win32();
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    plat_stat now;
    if (!GetFileInformationByHandle(h, &info) || describe(h, &now) != 0) {
        set_errno_from_win32();
        CloseHandle(h);
        return -1;
    }
    int r = 0;
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        !plat_same_id(now.id, was->id) || now.size != was->size ||
        now.mtime_ns != was->mtime_ns) {
        r = PLAT_CHANGED;
    } else {
        FILE_DISPOSITION_INFO gone = {TRUE};
        if (!SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone)) {
            set_errno_from_win32();
            r = -1;
        }
    }
    CloseHandle(h);
    return r;
}

// FindNextFileA reads the directory as it goes: outputs and temporary
// files made in the current directory may show up in its search.
int plat_search_sees_new(const char* dir)
{
    if (!dir[0])
        return 1;
    char path[MAX_PATH + 2];
    if (strlen(dir) + 2 > sizeof path)
        return 1;
    snprintf(path, sizeof path, "%s.", dir);
    BY_HANDLE_FILE_INFORMATION a, b;
    if (!file_id(path, &a) || !file_id(".", &b))
        return 1;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// _isatty is true for any character device, NUL included; a console is
// what has a console mode.
int plat_is_tty(FILE* f)
{
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    DWORD mode;
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

int plat_binary(FILE* f)
{
    return _setmode(_fileno(f), _O_BINARY) == -1 ? -1 : 0;
}

static void nap()
{
    Sleep(1);
}

static int remove_file(const char* path)
{
    return DeleteFileA(path) ? 0 : -1;
}

// On a thread of its own. A file still open goes once its handle closes,
// as the process ends: it was opened with FILE_SHARE_DELETE. Ctrl-C and
// Ctrl-Break end it with the status an interrupted console program has,
// set here rather than left to the default handler (wine's gives 0); at
// once, as the other threads may hold the C runtime's locks that an
// orderly exit would wait for.
static BOOL WINAPI on_console_event(DWORD event)
{
    temp_remove_all(nap, remove_file);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return FALSE;   // the default handler ends the process
}

// Windows has no SIGPIPE: a write to a closed pipe fails either way.
void plat_start(plat_pipe)
{
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

// 64 bits from the system's random source, so that no other user can
// plant a file at the name before it is created.
static int random64(uint64_t* v)
{
    unsigned a, b;
    if (rand_s(&a) != 0 || rand_s(&b) != 0) {
        errno = EIO;
        return -1;
    }
    *v = uint64_t(a) << 32 | b;
    return 0;
}

int temp_create(plat_temp* t, const char* dir, unsigned)
{
    // dir + ".qvz" + 16 hex digits + ".tmp", within the Win32 limit
    if (strlen(dir) + TEMP_NAME > MAX_PATH) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (int tries = 0; tries < 100; tries++) {
        uint64_t tag;
        if (random64(&tag) != 0)
            return -1;
        temp_name(t->path, strlen(dir) + TEMP_NAME, dir, tag);
        // Armed before it exists: a console event from here on removes it.
        HANDLE h = INVALID_HANDLE_VALUE;
        DWORD err = ERROR_OPERATION_ABORTED;
        if (temp_create_begin()) {
            err = ERROR_TOO_MANY_OPEN_FILES;
            if (temp_arm(t) == 0) {
                h = CreateFileA(t->path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
                err = GetLastError();
                if (h == INVALID_HANDLE_VALUE)
                    temp_disarm(t);
            }
            temp_create_end();
        }
        if (h == INVALID_HANDLE_VALUE) {
            if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
                continue;
            SetLastError(err);
            set_errno_from_win32();
            return -1;
        }
        t->fd = reinterpret_cast<plat_fd>(h);
        return 0;
    }
    errno = EEXIST;
    return -1;
}

// The stream on a copy of the handle, which stays open once it is closed.
FILE* plat_temp_stream(plat_temp* t)
{
    HANDLE self = GetCurrentProcess(), h;
    if (!DuplicateHandle(self, reinterpret_cast<HANDLE>(t->fd), self, &h, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        set_errno_from_win32();
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd == -1)
        CloseHandle(h);
    t->f = fd == -1 ? nullptr : _fdopen(fd, "wb");
    if (!t->f) {
        if (fd != -1)
            _close(fd);
        errno = ENOMEM;
    }
    return t->f;
}

void plat_temp_drop(plat_temp* t)
{
    int e = errno;   // the caller reports the failure that led here
    if (t->f)
        fclose(t->f);
    t->f = nullptr;
    plat_close(t->fd);
    t->fd = -1;
    DeleteFileA(t->path);
    temp_disarm(t);
    temp_free(t);
    errno = e;
}

// Without MOVEFILE_REPLACE_EXISTING the move fails on an existing name.
int plat_temp_mode(plat_temp*, unsigned)
{
    return 0;
}

// Windows files carry an owner in their security descriptor, which a new
// file takes from the user: nothing to copy here.
void plat_temp_owner(plat_temp*, const plat_stat*) {}

int plat_temp_times(plat_temp* t, const plat_stat* st)
{
    // After the last write, which would move the modification time.
    if (t->f && fflush(t->f) != 0)
        return -1;
    FILETIME a = filetime(st->atime_ns), m = filetime(st->mtime_ns);
    if (!SetFileTime(reinterpret_cast<HANDLE>(t->fd), nullptr, &a, &m)) {
        set_errno_from_win32();
        return -1;
    }
    return 0;
}

int plat_name_ok(const char* name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || plat_dos_device(name) ? -1 : 0;
}

// Win32 drops a name's trailing dots and spaces: "a.t." is created as
// "a.t".
int plat_name_kept(const char* name)
{
    size_t len = strlen(name);
    if (plat_name_ok(name) != 0)
        return -1;
    return len > 0 && (name[len - 1] == '.' || name[len - 1] == ' ') ? -1 : 0;
}

plat_fd plat_open_in_place(const char* path, plat_file_id* id)
{
    if (plat_dos_device(path)) {
        errno = EINVAL;
        return -1;
    }
    // Shared as "wb" shares it: beside another program that reads or
    // writes it.
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           TRUNCATE_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        set_errno_from_win32();
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(h);
        errno = EINVAL;
        return -1;
    }
    id_of(info, id);
    return reinterpret_cast<plat_fd>(h);
}

// "wb" (CreateFileA with CREATE_ALWAYS and normal attributes) refuses an
// existing hidden or system file, so overwriting refuses it too; a
// read-only file MoveFileExA refuses by itself. 1 when path is a file
// that "wb" would refuse (errno EACCES), 0 when not, -1 when nothing but
// a file may be there (a directory).
static int refused_as_wb(const char* path)
{
    DWORD attr = GetFileAttributesA(path);
    if (attr == INVALID_FILE_ATTRIBUTES)
        return 0;
    if (attr & FILE_ATTRIBUTE_DIRECTORY)
        return -1;
    if (attr & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) {
        errno = EACCES;
        return 1;
    }
    return 0;
}

static bool moved(const plat_temp* t, const char* path, plat_commit how)
{
    if (MoveFileExA(t->path, path, how == COMMIT_NEW ? 0 : MOVEFILE_REPLACE_EXISTING))
        return true;
    set_errno_from_win32();
    return false;
}

// The closed temporary file t written over the existing file at path, in
// place, as "wb" writes it: where the move is refused (another process
// holds the file open without delete sharing) but the file may be
// written. 0, or -1 with errno (the file may be cut, as after a failed
// write through "wb").
static int copy_over(plat_temp* t, const char* path)
{
    HANDLE from = CreateFileA(t->path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (from == INVALID_HANDLE_VALUE) {
        set_errno_from_win32();
        return -1;
    }
    plat_fd to = plat_open_in_place(path, &t->placed_id);
    int err = to == -1 ? errno : 0;
    char buf[65536];
    while (!err) {
        DWORD n = 0;
        if (!ReadFile(from, buf, sizeof buf, &n, nullptr)) {
            set_errno_from_win32();
            err = errno;
        } else if (n == 0) {
            break;
        } else if (plat_write(to, buf, n) != 0) {
            err = errno;
        }
    }
    CloseHandle(from);
    if (plat_close(to) != 0 && !err)
        err = errno;
    errno = err;
    return err ? -1 : 0;
}

// The stream and the handle closed, each checked: a file is moved once
// closed, as its handle asked for no delete access, and the close is the
// worker's, not the commit's (a call to wine's server each).
int plat_temp_close(plat_temp* t)
{
    bool ok = true;
    int err = 0;
    if (t->f) {
        // fclose reports success after a failed flush of a small tail, so
        // the flush and the error flag are checked on their own.
        ok = fflush(t->f) == 0 && !ferror(t->f);
        err = ok ? 0 : errno;
        if (fclose(t->f) != 0 && ok) {
            ok = false;
            err = errno;
        }
        t->f = nullptr;
    }
    if (plat_close(t->fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    t->fd = -1;
    if (!ok) {
        plat_temp_drop(t);
        errno = err ? err : EIO;
        return -1;
    }
    return 0;
}

// A read-only file at path is not replaced: MoveFileExA refuses it, as
// "wb" would. The file replaced is freed by the move itself.
int plat_temp_commit(plat_temp* t, const char* path, plat_commit how)
{
    if ((t->f || t->fd != -1) && plat_temp_close(t) != 0)
        return -1;
    int wb = how == COMMIT_OVERWRITE ? refused_as_wb(path) : 0;
    if (wb == 1 || !moved(t, path, how)) {
        int err = errno;
        bool placed = wb == 0 && how == COMMIT_OVERWRITE && err == EACCES &&
                      GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES &&
                      copy_over(t, path) == 0;
        err = errno;
        t->placed = placed;
        plat_temp_drop(t);
        errno = err;
        return placed ? 0 : -2;
    }
    temp_disarm(t);
    temp_free(t);
    return 0;
}

void plat_close_held(intptr_t)
{
}

int plat_utf8_locale()
{
    return 0;
}

unsigned plat_open_max()
{
    int n = _getmaxstdio();
    return n > 8 ? unsigned(n) : 8;
}

// Room for 64 entries in flight (three files each, and the standard ones),
// though the unpacker's files are handles and the system has room for
// thousands: under wine every new name is looked for through its whole
// directory, so that a folder of 1,000 entries from another directory
// took about 1.05 times as long with 165 in flight, 1.45 with 4,096.
unsigned plat_open_room(unsigned want)
{
    const unsigned room = 3 * 64 + 16;
    return room < want ? room : want;
}

int plat_short_of(int err)
{
    return err == ENOSPC || err == EMFILE || err == ENFILE || err == ENOMEM || err == EAGAIN;
}

// NTFS and FAT match names without regard to case.
int plat_case_folds(const char*)
{
    return 1;
}

int plat_dir_of(const char* path, plat_file_id* id)
{
    size_t name_at = 0;
    for (size_t k = 0; path[k]; k++)
        if (path[k] == '\\' || path[k] == '/' || (k == 1 && path[k] == ':'))
            name_at = k + 1;
    char dir[MAX_PATH + 2];
    if (name_at + 2 > sizeof dir)
        return -1;
    memcpy(dir, path, name_at);
    dir[name_at] = '.';
    dir[name_at + 1] = '\0';
    BY_HANDLE_FILE_INFORMATION info;
    if (!file_id(dir, &info))
        return -1;
    id_of(info, id);
    return 0;
}

// The C library's heap takes large blocks straight from VirtualAlloc.
void* plat_big_alloc(size_t n)
{
    return malloc(n);
}

void plat_big_free(void* p, size_t)
{
    free(p);
}

// The tree under plat_walk: one path buffer for every level, and each
// directory read whole and its search closed before its entries are
// looked at, so that a deep tree holds no search per level.
struct walk {
    char path[PLAT_WALK_PATH];
    int (*fn)(void*, const char*, int, uint64_t);
    void* ctx;
};

struct walk_entry {
    char* name;
    DWORD attr;
    uint64_t size;
};

static void free_entries(walk_entry* e, size_t count)
{
    for (size_t k = 0; k < count; k++)
        free(e[k].name);
    free(e);
}

// The entries of the directory path (len bytes, ending in a separator, or
// empty), but "." and "..": 0, or -1 with errno.
static int read_entries(char* path, size_t len, walk_entry** out, size_t* count)
{
    *out = nullptr;
    *count = 0;
    if (len + 2 > PLAT_WALK_PATH) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(path + len, "*", 2);
    WIN32_FIND_DATAA d;
    HANDLE h = FindFirstFileA(path, &d);
    path[len] = '\0';
    if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND)
            return 0;   // an empty drive root has not even "."
        set_errno_from_win32();
        return -1;
    }
    size_t cap = 0;
    int err = 0;
    do {
        if (strcmp(d.cFileName, ".") == 0 || strcmp(d.cFileName, "..") == 0)
            continue;
        if (*count == cap) {
            size_t ncap = cap ? cap * 2 : 16;
            walk_entry* grown = static_cast<walk_entry*>(realloc(*out, ncap * sizeof *grown));
            if (!grown) {
                err = ENOMEM;
                break;
            }
            *out = grown;
            cap = ncap;
        }
        walk_entry* e = &(*out)[*count];
        e->name = _strdup(d.cFileName);
        if (!e->name) {
            err = ENOMEM;
            break;
        }
        e->attr = d.dwFileAttributes;
        e->size = uint64_t(d.nFileSizeHigh) << 32 | d.nFileSizeLow;
        (*count)++;
    } while (FindNextFileA(h, &d));
    if (!err && GetLastError() != ERROR_NO_MORE_FILES) {
        set_errno_from_win32();
        err = errno;
    }
    FindClose(h);
    if (err) {
        free_entries(*out, *count);
        *out = nullptr;
        *count = 0;
        errno = err;
        return -1;
    }
    return 0;
}

// Whether path (len bytes) ends its directory part already: empty, a
// separator that is not the trail byte of a double-byte character, or a
// drive ("C:").
static bool ends_dir(const char* path, size_t len)
{
    bool ends = len == 0;
    for (size_t k = 0; k < len; k++) {
        unsigned char c = static_cast<unsigned char>(path[k]);
        if (IsDBCSLeadByte(c) && k + 1 < len) {
            k++;
            ends = false;
            continue;
        }
        ends = c == '\\' || c == '/' || (k == 1 && c == ':');
    }
    return ends;
}

// The entries of the directory at w->path, of length len: fn's first
// non-zero value, or 0. Below the top a directory that cannot be read is
// told to fn; the top one gives -1. A reparse point (a link, a junction)
// is never entered.
static int walk_dir(walk* w, size_t len, bool top)
{
    size_t sep = ends_dir(w->path, len) ? 0 : 1;
    if (len + sep >= PLAT_WALK_PATH) {
        errno = ENAMETOOLONG;
        return top ? -1 : w->fn(w->ctx, w->path, WALK_UNREADABLE, 0);
    }
    if (sep)
        w->path[len] = '\\';
    w->path[len + sep] = '\0';
    walk_entry* es;
    size_t count;
    int got = read_entries(w->path, len + sep, &es, &count);
    w->path[len] = '\0';
    if (got != 0)
        return top ? -1 : w->fn(w->ctx, w->path, WALK_UNREADABLE, 0);
    int r = 0;
    for (size_t k = 0; k < count && r == 0; k++) {
        size_t n = strlen(es[k].name);
        if (len + sep + n >= sizeof w->path) {
            errno = ENAMETOOLONG;
            r = w->fn(w->ctx, w->path, WALK_UNREADABLE, 0);
            continue;
        }
        if (sep)
            w->path[len] = '\\';
        memcpy(w->path + len + sep, es[k].name, n + 1);
        DWORD attr = es[k].attr;
        if (attr & FILE_ATTRIBUTE_REPARSE_POINT)
            r = w->fn(w->ctx, w->path, WALK_LINK, 0);
        else if (attr & FILE_ATTRIBUTE_DIRECTORY)
            r = walk_dir(w, len + sep + n, false);
        else
            r = w->fn(w->ctx, w->path, plat_dos_device(w->path) ? WALK_OTHER : WALK_FILE,
                      es[k].size);
        w->path[len] = '\0';
    }
    free_entries(es, count);
    return r;
}

int plat_walk(const char* dir, int (*fn)(void* ctx, const char* path, int kind, uint64_t size),
              void* ctx)
{
    // The directory named is followed if it is a link; nothing below it.
    DWORD attr = GetFileAttributesA(dir);
    if (attr == INVALID_FILE_ATTRIBUTES) {
        set_errno_from_win32();
        return -1;
    }
    if (!(attr & FILE_ATTRIBUTE_DIRECTORY))
        return PLAT_NOT_DIR;
    size_t len = strlen(dir);
    if (len >= PLAT_WALK_PATH) {
        errno = ENAMETOOLONG;
        return -1;
    }
    walk* w = static_cast<walk*>(malloc(sizeof(walk)));
    if (!w) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(w->path, dir, len + 1);
    w->fn = fn;
    w->ctx = ctx;
    int r = walk_dir(w, len, true);
    int err = errno;
    free(w);
    errno = err;
    return r;
}
