// The operations the tool needs from the operating system. One
// implementation per platform (platform_win32.cpp, platform_posix.cpp);
// the build picks one, and nothing above this layer tests the platform.
#ifndef UNQVZ_PLATFORM_H
#define UNQVZ_PLATFORM_H

#include <cstdint>
#include <cstdio>

#include "lib/thread.h"

// The directory search's record of one entry: its name, kind and size as
// the platform's search gives them, held by the caller and read only
// through plat_find_name and the others, so that no system header reaches
// the layers above.
struct find_rec {
    alignas(8) unsigned char raw[800];
};

// How paths are cut into directory, name and extension.
struct path_rules {
    const char* seps;                  // bytes that end a directory part
    bool drive;                        // "X:" at the start is a directory part
    int (*is_lead)(unsigned char c);   // first byte of a double-byte
                                       // character, or null for none
};

const path_rules* plat_path_rules();

// Directory search with the wildcards '*' and '?' in the last component.
// plat_find_first gives -1 when nothing matches or the pattern is refused;
// plat_find_next gives 0 with the next entry in rec, non-zero at the end.
intptr_t plat_find_first(const char* pattern, find_rec* rec);
int plat_find_next(intptr_t search, find_rec* rec);
void plat_find_close(intptr_t search);
const char* plat_find_name(const find_rec* rec);
// 1 when the search says the entry is a symbolic link (Windows: a reparse
// point), 0 when it says not, -1 when it cannot tell (ask plat_is_link).
int plat_find_link(const find_rec* rec);

// The size of the entry in rec, a regular file (a link is not followed),
// from the search's own record where it has one (Windows) or looked up in
// its directory; 0 for anything else or when it cannot be told.
uint64_t plat_find_size(intptr_t search, const find_rec* rec);

// 1 when the entry is a directory ("." and ".." included), 0 otherwise.
int plat_find_is_dir(const find_rec* rec);

// 1 when a program must expand '*' and '?' in its FILE arguments itself,
// as cmd passes them on as typed (Windows); 0 where the shell has done it
// and an argument is a name as it stands (POSIX).
int plat_expands_patterns();

// What names a file or a directory by identity, not by its path, as the
// file system tells them apart (POSIX the device and inode, Windows the
// volume serial number and file index).
struct plat_file_id {
    uint64_t a, b;
};
inline bool plat_same_id(const plat_file_id& x, const plat_file_id& y)
{
    return x.a == y.a && x.b == y.b;
}

// A file by its handle alone (POSIX a descriptor, Windows a HANDLE), with
// no stdio stream: opening or closing a stream locks one list for the
// whole process, on which many threads opening files at once wait. -1 is
// none.
typedef intptr_t plat_fd;

// Opens path to read, as "rb" but for a regular file only: anything else (a
// directory, a FIFO, a device, on Windows a DOS device name such as
// aux.bin) fails without being opened, and nothing blocks. -1 with errno;
// id, when not null, gets the file's identity.
plat_fd plat_open_read(const char* path, plat_file_id* id);
// Reads up to len bytes, as fread does: fewer only at the end of the file
// or on a failure, whose errno is in *err (else 0).
size_t plat_read(plat_fd fd, void* buf, size_t len, int* err);
// Writes p[0 .. n) in as few calls as the system takes: 0, or -1 with
// errno.
int plat_write(plat_fd fd, const void* p, size_t n);
// Closes fd (-1: nothing): 0, or -1 with errno, which a file system that
// reports writes only at a close (NFS) may give.
int plat_close(plat_fd fd);
// The handle under a standard stream, to read or write past its buffer
// (which the caller has flushed, and never read into).
plat_fd plat_fd_of(FILE* f);

// 1 when the last component of path names a DOS device: CON, PRN, AUX,
// NUL, COM1 to COM9 or LPT1 to LPT9 in any case, before its first dot
// (lpt1.x.bin is LPT1). Windows opens such a name as the device wherever
// it stands; the rule is plain bytes, so every build has it (dosname.cpp).
int plat_dos_device(const char* path);

// Flushes every stream and ends the process; -1 is the exit code with all
// bits set.
[[noreturn]] void plat_exit(int status);

// For the packer. Failures leave the reason in errno.

// What tells an open file's content changed: its size and times (POSIX
// st_mtim and st_ctim; Windows the last-write time), and its permission
// bits (0666 on Windows); with its access time, what a copy of it keeps.
// Times in nanoseconds from 1970 (Windows: in its 100 ns steps).
struct plat_stat {
    uint64_t size;
    int64_t mtime_ns, ctime_ns, atime_ns;
    unsigned mode;
    plat_file_id id;   // which file it is
    uint32_t uid, gid; // its owner and group (POSIX; 0 on Windows)
};

// Opens path "rb", for a regular file only, and describes it; never
// blocks. 0 when open, PLAT_NOT_REGULAR when path is not a regular file
// (errno EISDIR for a directory),
// PLAT_LINK without follow when path itself is a symbolic link (nothing
// opened: not even when one replaces the file as it is opened), -1 when
// it cannot be opened (errno).
constexpr int PLAT_NOT_REGULAR = -2;
constexpr int PLAT_LINK = -3;
int plat_open_input(const char* path, bool follow, FILE** f, plat_stat* st);
// The same of an open file now: 0, or -1.
int plat_fstat(FILE* f, plat_stat* st);
// Reads up to len bytes of the open file f at offset off into buf, without
// moving its position, so that several threads may read one file at once:
// the bytes read in *got (fewer only at the end of the file), 0; or -1
// with errno.
int plat_pread(FILE* f, void* buf, size_t len, uint64_t off, size_t* got);
// 1 when the open streams a and b are the same file, 0 when not or unknown.
int plat_same_stream(FILE* a, FILE* b);
// The size of the file path names, or 0 when it cannot be told.
uint64_t plat_size_of(const char* path);
// 1 when a and b are the same file (by identity, not by name), 0 when not
// or when either does not exist.
int plat_same_file(const char* a, const char* b);
// 1 when anything (a file, a directory, a dangling link) has this name.
int plat_exists(const char* path);
// 1 when path itself is a symbolic link (Windows: a reparse point).
int plat_is_link(const char* path);
// Removes the name path when it is still the regular file was describes
// (the same file, size and times): 0; PLAT_CHANGED, nothing removed, when
// it is another file now or was written to; -1 with errno. On Windows
// the file looked at is the one removed; on POSIX the name is removed
// right after the look.
constexpr int PLAT_CHANGED = -2;
int plat_remove_same(const char* path, const plat_stat* was);
// 1 when a search of the directory dir ("" or a prefix ending in a
// separator) may yield files that the run creates in the current directory
// after it started: on Windows, where the search reads the directory as it
// goes, when dir is the current directory (by identity: volume and file
// index, or in doubt); 0 on POSIX, whose search reads the whole directory
// at its start.
int plat_search_sees_new(const char* dir);
// 1 when f is a terminal (on Windows: a console).
int plat_is_tty(FILE* f);
// Puts f into binary mode (no CR LF on Windows): 0, or -1.
int plat_binary(FILE* f);

// Temporary files, renamed into place once complete. An interrupt
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE; on Windows a console control
// event) removes every temporary file still open before the process ends.
constexpr size_t PLAT_TEMP_PATH = 4096;
// It stays in place from plat_temp_open to its commit or drop: the
// interrupt clean-up holds its path.
struct plat_temp {
    plat_fd fd;     // the file's own handle, until the commit
    FILE* f;        // a stream on it (plat_temp_stream) until plat_temp_close,
                    // or null: written through fd alone
    intptr_t old;   // after a commit that replaced a file: that file, held
                    // open for plat_close_held, or -1
    char* path;     // its name, below PLAT_TEMP_PATH bytes, made to fit (a
                    // run holds thousands of temporary files in flight)
    int slot;       // where the interrupt clean-up holds path, or -1
    int hidden;     // it has no name yet (Linux O_TMPFILE): an interrupt or
                    // a crash leaves nothing, and a commit is one link
    int placed;     // after a COMMIT_OVERWRITE: the rename was refused and
                    // the existing file was written over in place, as "wb"
                    // writes it; placed_id is that file
    plat_file_id placed_id;
};

// How plat_temp_commit treats a file that already has the name.
enum plat_commit {
    COMMIT_NEW,         // never replace anything: fails with EEXIST
    COMMIT_REPLACE,     // replace whatever is there but a directory
    COMMIT_OVERWRITE,   // the same, but as opening it "wb" would: a file
                        // that may not be written stays (EACCES; on
                        // Windows also a hidden or system file), and its
                        // permission bits, owner and group (where the
                        // user may give them) carry over to the new one;
                        // where the name may not be replaced but the file
                        // may be written (a sticky directory, a file held
                        // open elsewhere on Windows), the file is written
                        // over in place from t
};

// Creates a new temporary file in dir ("" or a directory prefix ending in
// a separator): where the file system can, an unnamed one that gets its
// name only when committed; else exclusively, with an unpredictable name.
// With the permission bits mode (less the umask; ignored on Windows). 0,
// or -1 with errno.
int plat_temp_open(plat_temp* t, const char* dir, unsigned mode);
// A stream on t, for a writer that wants stdio's: t->f, or null with errno.
FILE* plat_temp_stream(plat_temp* t);
// Flushes and closes t's stream if it has one, every step checked, so
// that its commit is only the rename (a worker does this, the commit comes
// in order on another thread); on Windows, which moves only a closed file,
// its handle too. 0, or -1 with errno and t removed.
int plat_temp_close(plat_temp* t);
// Closes t's stream (unless plat_temp_close did), then renames it to path; on any
// failure t is removed and path is left as it was. 0, -1 when the flush or
// the close failed (or "wb" would refuse path), -2 when the rename did;
// errno says why. A file that the rename replaced may be held open in
// t->old: freeing it costs the file system more than the rename itself,
// so the caller closes it later, on any thread, with plat_close_held.
int plat_temp_commit(plat_temp* t, const char* path, plat_commit how);
// Closes a file that a commit held (-1: none).
void plat_close_held(intptr_t old);
// Closes and removes t.
void plat_temp_drop(plat_temp* t);
// Gives t exactly the permission bits mode & 0777, whatever the umask
// (nothing on Windows): 0, or -1 with errno.
int plat_temp_mode(plat_temp* t, unsigned mode);
// Gives t the owner and group of st where the user may give them (root
// any, others a group of theirs), as a copy keeps them; else t stays the
// user's, as a new file is. Nothing on Windows.
void plat_temp_owner(plat_temp* t, const plat_stat* st);
// Flushes t, then gives it the access and modification times of st (POSIX
// futimens, Windows SetFileTime), so that nothing written later moves
// them: once every byte is in, before the commit. 0, or -1 with errno.
int plat_temp_times(plat_temp* t, const plat_stat* st);

// 0 when the unpacker can create a file of this bare name in a directory:
// not "." or "..", and on Windows no DOS device (which "wb" would open as
// the device); -1 when not.
int plat_name_ok(const char* name);
// 0 when, moreover, the file created gets exactly this name: on Windows
// no trailing dot or space, which Win32 drops; -1 when not. The packer
// promises a FILE back under its own name, so it asks this.
int plat_name_kept(const char* name);

// Opens the existing regular file path for writing in place, emptied, as
// "wb" would but never through a link and never anything but a regular
// file the user may write: for an output where no temporary file can be
// made beside it. -1 with errno; id gets the file's identity.
plat_fd plat_open_in_place(const char* path, plat_file_id* id);

// Once at the start of a program: a closed standard stream gets a
// stand-in that takes no writes, so that no file opened later becomes
// stdout or stderr; a write past the file-size limit fails with EFBIG
// instead of ending the process; interrupts (and SIGQUIT) remove the
// temporary files. A closed pipe on stdout (SIGPIPE) ends the process the
// same way with PLAT_PIPE_ENDS; with PLAT_PIPE_IGNORED a write there fails
// (EPIPE) and the program goes on.
enum plat_pipe { PLAT_PIPE_ENDS, PLAT_PIPE_IGNORED };
void plat_start(plat_pipe pipe);

// How the program's strings name files, for the whole process.
enum plat_names {
    NAMES_NATIVE,   // as the system's byte calls take them: POSIX bytes,
                    // on Windows the ANSI code page of the A calls
    NAMES_UTF8,     // UTF-8; on Windows converted to UTF-16 at each call
                    // (the W calls), so that a name the ANSI code page
                    // lacks is given and found as it is; on POSIX bytes
                    // all the same
};
// Sets how names are for every later call: once at the start, before any
// second thread (the tests switch it between cases).
void plat_use_names(plat_names how);
// The command line as the names are: with NAMES_UTF8 on Windows read again
// in UTF-16, split by the C runtime's own rules (those of argv), and
// converted, held for the whole run as argv is; else argc and argv as they
// are. 0, or -1 with errno.
int plat_args(int* argc, char*** argv);
// Writes the text s, which holds names, to f as f's reader reads text: as
// it is where names are the system's bytes. On Windows with NAMES_UTF8 in
// the console's output code page (UTF-8 as it is when that is 65001), a
// file or a pipe too, as type, PowerShell and a console program reading
// the pipe take its bytes in that code page; with no console at all in the
// ANSI code page. A character the code page lacks is one '?' there. 0, or
// -1 with errno.
int plat_text(FILE* f, const char* s);

// 1 when the user's locale writes text as UTF-8 (POSIX: LC_CTYPE from the
// environment, its CODESET, or where that locale is not installed what its
// name says); 0 otherwise and on Windows, whose console shows the ANSI code
// page.
int plat_utf8_locale();

// The processors this process may run on (at least 1).
unsigned plat_cpu_count();

// A thread for the tools' workers: the library's own (lib/thread.h), with
// a stack of 1 MiB, so that the tree starts threads one way.
struct plat_thread {
    qthread t;
};
// Runs fn(arg) on a new thread: 0, or -1 when the system gives none (the
// caller goes on with the threads it has, or does the work itself). t
// stays in place until joined. The thread takes no interrupt (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT): they go to the main thread, which waits in
// calls that the system breaks off, so that the clean-up never waits
// behind a worker's long loop (as a sanitizer's run-time makes a handler
// wait for the thread's next call into it).
int plat_thread_start(plat_thread* t, void (*fn)(void*), void* arg);
void plat_thread_join(plat_thread* t);

// How many files this process may hold open at once (POSIX the soft
// RLIMIT_NOFILE, Windows the C library's streams), at least 8.
unsigned plat_open_max();
// Room for want files open at once through plat_open_read and temporary
// files, asked for while the process has one thread: the soft
// RLIMIT_NOFILE raised toward the hard one, and the process's table of
// open files grown to it now, as growing it while several threads run
// makes every thread that opens a file wait for all of them. Gives how
// many may be open, at most want (Windows: fewer, see there).
unsigned plat_open_room(unsigned want);

// 1 when the errno value err says that a resource ran short: space, a
// quota, descriptors, memory, processes. The same step may succeed when
// less is in use, so a parallel run tries it again alone.
int plat_short_of(int err);

// 1 when the directory of path, an existing entry, may take names that
// differ in letter case (or in Unicode form) for one: path looked up with
// its last component's letters in the other case finds something, or the
// name has no letter to tell by. 0 when the directory tells names apart.
int plat_case_folds(const char* path);

// The identity of the directory part of path ("" or "x" is the current
// directory): 0, or -1 when it cannot be looked at.
int plat_dir_of(const char* path, plat_file_id* id);

// What plat_walk meets below its directory.
enum plat_walk_kind {
    WALK_FILE,         // a regular file
    WALK_LINK,         // a symbolic link (never followed); on Windows any
                       // reparse point, a junction too
    WALK_OTHER,        // a FIFO, a device, a socket
    WALK_UNREADABLE,   // a directory that cannot be read (errno)
};
constexpr int PLAT_NOT_DIR = -2;
constexpr size_t PLAT_WALK_PATH = 4096;
// Walks the tree under the directory dir, following no link below it:
// calls fn(ctx, path, kind, size) for every entry under it that is not a
// directory, and for every directory under it that cannot be read, in no
// particular order (the caller sorts). path is dir and the names joined by
// the platform's separator, below PLAT_WALK_PATH bytes (a longer one is
// WALK_UNREADABLE with ENAMETOOLONG); size is a file's size. fn gives 0
// to go on, or a positive value that stops the walk and is given back; 0
// once the tree is walked, PLAT_NOT_DIR when dir is not a directory, -1
// with errno when dir cannot be read.
int plat_walk(const char* dir, int (*fn)(void* ctx, const char* path, int kind, uint64_t size),
              void* ctx);

// A buffer of n bytes (n > 0) for a whole file's data, or null; release it
// with plat_big_free and the same n. Large ones are mapped on their own, in
// huge pages where the system has them, so that first touching a GiB costs
// a few hundred page faults instead of a quarter million.
void* plat_big_alloc(size_t n);
void plat_big_free(void* p, size_t n);

#endif
