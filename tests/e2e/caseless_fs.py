"""A case-insensitive, case-preserving pass-through over a directory, as
macOS, exFAT, NTFS or vfat mounts and casefold ext4 show names: for the
cases that need such a directory on a kernel that has none of them.

    python3 caseless_fs.py UNDER MOUNTPOINT    (runs until unmounted)

Needs FUSE (/dev/fuse) and Debian's python3-fusepy.
"""

import os
import sys

import fusepy as fuse


class Caseless(fuse.Operations):
    def __init__(self, root):
        self.root = root

    def real(self, path):
        """The underlying path: each component as it is, or else the
        existing one that differs only in case."""
        cur = self.root
        for part in [p for p in path.split("/") if p]:
            cand = os.path.join(cur, part)
            if not os.path.lexists(cand) and os.path.isdir(cur):
                for n in os.listdir(cur):
                    if n.lower() == part.lower():
                        cand = os.path.join(cur, n)
                        break
            cur = cand
        return cur

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self.real(path))
        except OSError as e:
            raise fuse.FuseOSError(e.errno)
        return {k: getattr(st, k) for k in ("st_mode", "st_nlink", "st_size", "st_uid",
                                              "st_gid", "st_atime", "st_mtime", "st_ctime")}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.real(path))

    def open(self, path, flags):
        return os.open(self.real(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self.real(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, size, off, fh):
        return os.pread(fh, size, off)

    def write(self, path, data, off, fh):
        return os.pwrite(fh, data, off)

    def truncate(self, path, length, fh=None):
        os.truncate(self.real(path), length)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)

    def unlink(self, path):
        os.unlink(self.real(path))

    def rename(self, old, new):
        os.rename(self.real(old), self.real(new))

    def link(self, target, source):
        os.link(self.real(source), self.real(target))

    def chmod(self, path, mode):
        os.chmod(self.real(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self.real(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self.real(path), times)

    def statfs(self, path):
        st = os.statvfs(self.real(path))
        return {k: getattr(st, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize",
                                              "f_favail", "f_ffree", "f_files", "f_flag",
                                              "f_frsize", "f_namemax")}


if __name__ == "__main__":
    # Nothing cached by the kernel: a name and its other case are two
    # entries to it, which a rename through one would leave stale.
    fuse.FUSE(Caseless(sys.argv[1]), sys.argv[2], foreground=True, nothreads=True,
              attr_timeout=0, entry_timeout=0, negative_timeout=0, direct_io=True)
