#include "platform/platform.h"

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

intptr_t plat_find_first(const char* pattern, find_rec* rec)
{
    HANDLE h = FindFirstFileA(pattern, rec);
    return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(h);
}

int plat_find_next(intptr_t search, find_rec* rec)
{
    return FindNextFileA(reinterpret_cast<HANDLE>(search), rec) ? 0 : 1;
}

void plat_find_close(intptr_t search)
{
    FindClose(reinterpret_cast<HANDLE>(search));
}

const char* plat_find_name(const find_rec* rec)
{
    return rec->cFileName;
}

FILE* plat_open_read(const char* path)
{
    return fopen(path, "rb");
}

FILE* plat_open_write(const char* path)
{
    return fopen(path, "wb");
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
        errno = ENOMEM;
        break;
    default:
        errno = EIO;
        break;
    }
}

int plat_open_input(const char* path, FILE** f, uint64_t* size)
{
    *f = nullptr;
    // fopen would open a directory on some runtimes; a device such as CON
    // would block the read.
    DWORD attr = GetFileAttributesA(path);
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY))
        return 1;
    FILE* in = fopen(path, "rb");
    if (!in)
        return -1;
    struct _stati64 st;
    if (_fstati64(_fileno(in), &st) != 0) {
        fclose(in);
        return -1;
    }
    if (!(st.st_mode & _S_IFREG)) {
        fclose(in);
        return 1;
    }
    *size = uint64_t(st.st_size);
    *f = in;
    return 0;
}

int plat_file_size(FILE* f, uint64_t* size)
{
    struct _stati64 st;
    if (_fstati64(_fileno(f), &st) != 0)
        return -1;
    *size = uint64_t(st.st_size);
    return 0;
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

// The temporary file a console control event removes. The handler runs on
// a thread of its own; armed is cleared before the path changes.
static char temp_path[MAX_PATH + 1];
static volatile LONG temp_armed;
static bool handler_set;

static BOOL WINAPI on_console_event(DWORD)
{
    // The file is still open; FILE_SHARE_DELETE lets it be deleted now, and
    // it goes when the process ends.
    if (temp_armed)
        DeleteFileA(temp_path);
    return FALSE;   // the default handler ends the process
}

FILE* plat_open_temp(const char* dir, char* tmp, size_t cap)
{
    // dir + ".qvz" + 8 hex digits + ".tmp"
    size_t dlen = strlen(dir);
    if (dlen + 16 >= cap || dlen + 16 >= sizeof temp_path) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (!handler_set)
        handler_set = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
    static unsigned serial;
    unsigned seed = unsigned(GetCurrentProcessId()) * 2654435761u ^ unsigned(GetTickCount());
    for (int tries = 0; tries < 100; tries++) {
        unsigned tag = seed + serial++ * 40503u;
        snprintf(tmp, cap, "%s.qvz%08x.tmp", dir, tag & 0xFFFFFFFFu);
        HANDLE h = CreateFileA(tmp, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD e = GetLastError();
            if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS)
                continue;
            set_errno_from_win32();
            return nullptr;
        }
        temp_armed = 0;
        memcpy(temp_path, tmp, strlen(tmp) + 1);
        temp_armed = 1;
        int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
        if (fd == -1) {
            CloseHandle(h);
            plat_drop_temp(tmp);
            errno = EMFILE;
            return nullptr;
        }
        FILE* f = _fdopen(fd, "wb");
        if (!f) {
            _close(fd);
            plat_drop_temp(tmp);
            errno = ENOMEM;
        }
        return f;
    }
    errno = EEXIST;
    return nullptr;
}

int plat_replace(const char* tmp, const char* path)
{
    if (!MoveFileExA(tmp, path, MOVEFILE_REPLACE_EXISTING)) {
        set_errno_from_win32();
        return -1;
    }
    temp_armed = 0;
    return 0;
}

void plat_drop_temp(const char* tmp)
{
    int e = errno;   // the caller reports the failure that led here
    temp_armed = 0;
    DeleteFileA(tmp);
    errno = e;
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
