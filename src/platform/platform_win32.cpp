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

// ---- Names. The unpacker's are the ANSI code page's bytes, given to the
// A calls as they are; the packer's are UTF-8, converted to UTF-16 for the
// W calls, so that it can name any file. Every call that takes or gives a
// name goes through the few functions below, each with the two ways side
// by side.

static plat_names names = NAMES_NATIVE;

void plat_use_names(plat_names how)
{
    names = how;
}

// The length of s[0 .. n) as the system holds a path against MAX_PATH: in
// bytes for the A calls, as always; in UTF-16 units for UTF-8.
static size_t path_units(const char* s, size_t n)
{
    if (names == NAMES_NATIVE)
        return n;
    size_t units = 0;
    for (size_t k = 0; k < n; k++) {
        unsigned char c = static_cast<unsigned char>(s[k]);
        units += (c & 0xC0) != 0x80;   // the first byte of a character
        units += c >= 0xF0;            // beyond the BMP: a surrogate pair
    }
    return units;
}

// A name in UTF-16, for a W call: room for any path the tools hold.
struct wide {
    wchar_t s[PLAT_TEMP_PATH];
};

// The UTF-8 name in w: true, or false with the system's last error (a
// name too long, or not UTF-8).
static bool widen(const char* name, wide* w)
{
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, w->s,
                            int(PLAT_TEMP_PATH)) > 0)
        return true;
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER)
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
}

// CreateFile with no security attributes and no template.
static HANDLE open_name(const char* path, DWORD access, DWORD share, DWORD how, DWORD flags)
{
    if (names == NAMES_NATIVE)
        return CreateFileA(path, access, share, nullptr, how, flags, nullptr);
    wide w;
    if (!widen(path, &w))
        return INVALID_HANDLE_VALUE;
    return CreateFileW(w.s, access, share, nullptr, how, flags, nullptr);
}

static DWORD attributes_of(const char* path)
{
    if (names == NAMES_NATIVE)
        return GetFileAttributesA(path);
    wide w;
    return widen(path, &w) ? GetFileAttributesW(w.s) : INVALID_FILE_ATTRIBUTES;
}

static bool attributes_ex(const char* path, WIN32_FILE_ATTRIBUTE_DATA* d)
{
    if (names == NAMES_NATIVE)
        return GetFileAttributesExA(path, GetFileExInfoStandard, d) != 0;
    wide w;
    return widen(path, &w) && GetFileAttributesExW(w.s, GetFileExInfoStandard, d) != 0;
}

static bool delete_name(const char* path)
{
    if (names == NAMES_NATIVE)
        return DeleteFileA(path) != 0;
    wide w;
    return widen(path, &w) && DeleteFileW(w.s) != 0;
}

static bool move_name(const char* from, const char* to, DWORD flags)
{
    if (names == NAMES_NATIVE)
        return MoveFileExA(from, to, flags) != 0;
    wide wf, wt;
    return widen(from, &wf) && widen(to, &wt) && MoveFileExW(wf.s, wt.s, flags) != 0;
}

// One entry of a directory search, as the tools read it.
struct found {
    DWORD attr;
    uint64_t size;
    // A W search's name has at most MAX_PATH - 1 units, each at most 3
    // bytes of UTF-8; an A search's at most MAX_PATH - 1 bytes.
    char name[3 * MAX_PATH + 1];
};
static_assert(sizeof(found) <= sizeof(find_rec), "the record fits");

static void found_a(const WIN32_FIND_DATAA& d, found* f)
{
    f->attr = d.dwFileAttributes;
    f->size = uint64_t(d.nFileSizeHigh) << 32 | d.nFileSizeLow;
    size_t n = strnlen(d.cFileName, sizeof d.cFileName - 1);
    memcpy(f->name, d.cFileName, n);
    f->name[n] = '\0';
}

static void found_w(const WIN32_FIND_DATAW& d, found* f)
{
    f->attr = d.dwFileAttributes;
    f->size = uint64_t(d.nFileSizeHigh) << 32 | d.nFileSizeLow;
    // The name fits; a unit that is no character (a lone surrogate) becomes
    // U+FFFD, and the name then opens nothing.
    if (!WideCharToMultiByte(CP_UTF8, 0, d.cFileName, -1, f->name, int(sizeof f->name),
                             nullptr, nullptr))
        memcpy(f->name, "\xEF\xBF\xBD", 4);
}

static HANDLE find_first(const char* pattern, found* f)
{
    HANDLE h;
    if (names == NAMES_NATIVE) {
        WIN32_FIND_DATAA d;
        h = FindFirstFileA(pattern, &d);
        if (h != INVALID_HANDLE_VALUE)
            found_a(d, f);
        return h;
    }
    wide w;
    WIN32_FIND_DATAW d;
    h = widen(pattern, &w) ? FindFirstFileW(w.s, &d) : INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE)
        found_w(d, f);
    return h;
}

// false at the end (ERROR_NO_MORE_FILES) or on a failure.
static bool find_next(HANDLE h, found* f)
{
    if (names == NAMES_NATIVE) {
        WIN32_FIND_DATAA d;
        if (!FindNextFileA(h, &d))
            return false;
        found_a(d, f);
        return true;
    }
    WIN32_FIND_DATAW d;
    if (!FindNextFileW(h, &d))
        return false;
    found_w(d, f);
    return true;
}

static int win_is_lead(unsigned char c)
{
    return IsDBCSLeadByte(c) ? 1 : 0;
}

// The directory search takes both '\' and '/', and "C:name" looks in the
// current directory of drive C:, so the prefix must end at any of them. In
// the ANSI code page a double-byte character may end in the byte of '\';
// no byte of a UTF-8 character is an ASCII one.
static const path_rules ansi_rules = {"\\/", true, win_is_lead};
static const path_rules utf8_rules = {"\\/", true, nullptr};

const path_rules* plat_path_rules()
{
    return names == NAMES_UTF8 ? &utf8_rules : &ansi_rules;
}

static found* found_of(find_rec* rec)
{
    return reinterpret_cast<found*>(rec->raw);
}

static const found* found_of(const find_rec* rec)
{
    return reinterpret_cast<const found*>(rec->raw);
}

intptr_t plat_find_first(const char* pattern, find_rec* rec)
{
    HANDLE h = find_first(pattern, found_of(rec));
    return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(h);
}

int plat_find_next(intptr_t search, find_rec* rec)
{
    return find_next(reinterpret_cast<HANDLE>(search), found_of(rec)) ? 0 : 1;
}

void plat_find_close(intptr_t search)
{
    FindClose(reinterpret_cast<HANDLE>(search));
}

uint64_t plat_find_size(intptr_t, const find_rec* rec)
{
    const found* f = found_of(rec);
    if (f->attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return 0;
    return f->size;
}

const char* plat_find_name(const find_rec* rec)
{
    return found_of(rec)->name;
}

int plat_find_link(const find_rec* rec)
{
    return (found_of(rec)->attr & FILE_ATTRIBUTE_REPARSE_POINT) ? 1 : 0;
}

int plat_find_is_dir(const find_rec* rec)
{
    return (found_of(rec)->attr & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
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
    case ERROR_NO_UNICODE_TRANSLATION:   // a name that is not UTF-8
        errno = EILSEQ;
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
// what CreateFile opened must be a disk file that is not a directory.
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
    *h = open_name(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, flags);
    if (*h == INVALID_HANDLE_VALUE) {
        // A directory cannot be opened this way.
        set_errno_from_win32();
        DWORD attr = attributes_of(path);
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
    HANDLE h = open_name(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
}

uint64_t plat_size_of(const char* path)
{
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (plat_dos_device(path) || !attributes_ex(path, &d) ||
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
    return attributes_of(path) != INVALID_FILE_ATTRIBUTES;
}

int plat_is_link(const char* path)
{
    DWORD attr = attributes_of(path);
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The file is opened for deletion by its name itself, looked at through
// the handle and marked for deletion there: what is removed is what was
// looked at.
int plat_remove_same(const char* path, const plat_stat* was)
{
    HANDLE h = open_name(path, DELETE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT);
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

// FindNextFile reads the directory as it goes: outputs and temporary
// files made in the current directory may show up in its search.
int plat_search_sees_new(const char* dir)
{
    if (!dir[0])
        return 1;
    char path[3 * MAX_PATH + 2];
    size_t len = strlen(dir);
    if (path_units(dir, len) > MAX_PATH || len + 2 > sizeof path)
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
    return delete_name(path) ? 0 : -1;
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
    if (path_units(dir, strlen(dir)) + TEMP_NAME > MAX_PATH) {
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
                h = open_name(t->path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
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
    delete_name(t->path);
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
    HANDLE h = open_name(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         TRUNCATE_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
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

// "wb" (CreateFile with CREATE_ALWAYS and normal attributes) refuses an
// existing hidden or system file, so overwriting refuses it too; a
// read-only file MoveFileEx refuses by itself. 1 when path is a file
// that "wb" would refuse (errno EACCES), 0 when not, -1 when nothing but
// a file may be there (a directory).
static int refused_as_wb(const char* path)
{
    DWORD attr = attributes_of(path);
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
    if (move_name(t->path, path, how == COMMIT_NEW ? 0 : MOVEFILE_REPLACE_EXISTING))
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
    HANDLE from = open_name(t->path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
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

// A read-only file at path is not replaced: MoveFileEx refuses it, as
// "wb" would. The file replaced is freed by the move itself.
int plat_temp_commit(plat_temp* t, const char* path, plat_commit how)
{
    if ((t->f || t->fd != -1) && plat_temp_close(t) != 0)
        return -1;
    int wb = how == COMMIT_OVERWRITE ? refused_as_wb(path) : 0;
    if (wb == 1 || !moved(t, path, how)) {
        int err = errno;
        bool placed = wb == 0 && how == COMMIT_OVERWRITE && err == EACCES &&
                      attributes_of(path) != INVALID_FILE_ATTRIBUTES &&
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

// The C runtime's own split of the command line, in UTF-16: msvcrt.dll
// has it (the one argv comes from), though mingw-w64's headers declare it
// only inside its start-up code.
struct crt_startup {
    int newmode;
};
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob,
                                      crt_startup* start);

int plat_args(int* argc, char*** argv)
{
    if (names == NAMES_NATIVE)
        return 0;
    int n = 0;
    wchar_t** wv = nullptr;
    wchar_t** env = nullptr;
    crt_startup start = {0};
    // No wildcards expanded: the program does that (plat_expands_patterns).
    __wgetmainargs(&n, &wv, &env, 0, &start);
    if (!wv || n < 0) {
        errno = ENOMEM;
        return -1;
    }
    // One block, the pointers and then the strings, held as argv is.
    size_t bytes = (size_t(n) + 1) * sizeof(char*);
    for (int k = 0; k < n; k++) {
        int m = WideCharToMultiByte(CP_UTF8, 0, wv[k], -1, nullptr, 0, nullptr, nullptr);
        if (m <= 0) {
            set_errno_from_win32();
            return -1;
        }
        bytes += size_t(m);
    }
    char** v = static_cast<char**>(malloc(bytes));
    if (!v) {
        errno = ENOMEM;
        return -1;
    }
    char* p = reinterpret_cast<char*>(v + n + 1);
    char* end = reinterpret_cast<char*>(v) + bytes;
    for (int k = 0; k < n; k++) {
        int m = WideCharToMultiByte(CP_UTF8, 0, wv[k], -1, p, int(end - p), nullptr, nullptr);
        if (m <= 0) {
            set_errno_from_win32();
            free(v);
            return -1;
        }
        v[k] = p;
        p += m;
    }
    v[n] = nullptr;
    *argc = n;
    *argv = v;
    return 0;
}

// The code page the reader of the packer's text reads it in: see plat_text.
// GetConsoleOutputCP gives 0 to a process without a console.
static UINT text_code_page()
{
    UINT cp = GetConsoleOutputCP();
    return cp ? cp : GetACP();
}

// Text is converted in pieces of at most this many bytes, each ending
// where a character ends.
static const size_t text_piece = 512;

static size_t piece_len(const char* s, size_t len)
{
    if (len <= text_piece)
        return len;
    size_t n = text_piece;
    // A UTF-8 character has at most 3 bytes after its first.
    while (n > text_piece - 3 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        n--;
    return n;
}

// w[0 .. n) in the code page cp, one '?' for each character it lacks (no
// "best fit": é is not e): the bytes in out, or 0.
static int narrow(UINT cp, wchar_t* w, int n, char* out, int cap)
{
    // A character beyond the BMP is a surrogate pair, which the system may
    // give as two '?': made one here, but in GB 18030 and UTF-7, which
    // hold them.
    if (cp != 54936 && cp != CP_UTF7) {
        int j = 0;
        for (int k = 0; k < n; k++, j++) {
            bool pair = k + 1 < n && w[k] >= 0xD800 && w[k] <= 0xDBFF && w[k + 1] >= 0xDC00 &&
                        w[k + 1] <= 0xDFFF;
            w[j] = pair ? L'?' : w[k];
            k += pair;
        }
        n = j;
    }
    int m = WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, w, n, out, cap, "?", nullptr);
    // Some code pages take neither the flag nor a default character.
    if (m == 0 && (GetLastError() == ERROR_INVALID_FLAGS ||
                   GetLastError() == ERROR_INVALID_PARAMETER))
        m = WideCharToMultiByte(cp, 0, w, n, out, cap, nullptr, nullptr);
    return m;
}

int plat_text(FILE* f, const char* s)
{
    // The unpacker's names are in the code page of its reader already.
    size_t len = strlen(s);
    UINT cp = names == NAMES_NATIVE ? 0 : text_code_page();
    if (cp == 0 || cp == CP_UTF8)
        return fwrite(s, 1, len, f) == len ? 0 : -1;
    while (len > 0) {
        size_t n = piece_len(s, len);
        wchar_t w[text_piece];
        char out[4 * text_piece];
        // Bytes that are not UTF-8 become U+FFFD, then '?'.
        int nw = MultiByteToWideChar(CP_UTF8, 0, s, int(n), w, int(text_piece));
        int m = nw > 0 ? narrow(cp, w, nw, out, int(sizeof out)) : 0;
        // What the code page cannot take goes as it is, rather than not at all.
        const char* p = m > 0 ? out : s;
        size_t plen = m > 0 ? size_t(m) : n;
        if (fwrite(p, 1, plen, f) != plen)
            return -1;
        s += n;
        len -= n;
    }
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
    char dir[3 * MAX_PATH + 2];
    if (path_units(path, name_at) > MAX_PATH || name_at + 2 > sizeof dir)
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
    found d;
    HANDLE h = find_first(path, &d);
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
        if (strcmp(d.name, ".") == 0 || strcmp(d.name, "..") == 0)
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
        e->name = _strdup(d.name);
        if (!e->name) {
            err = ENOMEM;
            break;
        }
        e->attr = d.attr;
        e->size = d.size;
        (*count)++;
    } while (find_next(h, &d));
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
    int (*is_lead)(unsigned char) = plat_path_rules()->is_lead;
    bool ends = len == 0;
    for (size_t k = 0; k < len; k++) {
        unsigned char c = static_cast<unsigned char>(path[k]);
        if (is_lead && is_lead(c) && k + 1 < len) {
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
    DWORD attr = attributes_of(dir);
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
