"""What the end-to-end cases share: the platform a build shows, the
containers they write, one case's scratch directory and checks, and the
@case registry that the runner (run_e2e.py) runs.

Every cases module imports from here, and the runner imports them all; no
module imports the runner.
"""

import copy
import os
import stat
import subprocess
import time

from qvzlz import literal_runs

MAX = 0x40000000   # the largest size a container's header may give

# ---------------------------------------------------------------- messages

TEXTS = {
    -101: "パスが長すぎます。\n",
    -102: "ファイル名が長すぎます。\n",
    -103: "拡張子が長すぎます。\n",
    -104: "ファイルが存在しません。\n",
    -201: "ファイルが見つかりません。> %s\n",
    -202: "このファイルは非対応です。> %s\n",
    -501: "不正な引数が入力されました。in %s\n",
    -503: "メモリが確保できません。in %s\n",
    -504: "参照位置が正しくありません。in %s\n",
    -505: "データ領域を超えました。in %s\n",
    -601: "ファイルの読み込みに失敗しました。in %s\n",
    -602: "ファイルの書き込みに失敗しました。in %s\n",
}
PREFIX = b"Error!  "
BANNER = ["QVZ decompressor v1.02", "Copyright (C) 2026 the unqvz developers", ""]
USAGE = "usage : unqvz [Drive:][Path]SourceFileName"


class Platform:
    """What a build shows of its platform."""

    def __init__(self, name, nl, sep, case_fold, runner, codepage):
        self.name = name
        self.nl = nl              # bytes that "\n" becomes on stdout
        self.sep = sep            # separator used in the patterns
        self.case_fold = case_fold
        self.runner = runner      # command prefix, e.g. ["wine64"]
        self.codepage = codepage  # how the tool sees names stored as UTF-8
        self.texts = "cp932"      # how the tool writes its Japanese texts
        self.env = {}             # extra environment of the runs

    def fs_name(self, name):
        return name.encode(self.codepage, "surrogateescape")

    def with_locale(self, codepage, env, texts=None):
        """The same platform, run under another locale."""
        p = copy.copy(self)
        p.codepage = codepage
        p.texts = texts or self.texts
        p.env = dict(self.env, **env)
        return p

    def order(self, names):
        """Entries in the order the directory search yields them."""
        if self.case_fold:
            dots = [n for n in names if n in (".", "..")]
            rest = sorted((n for n in names if n not in (".", "..")),
                          key=lambda n: n.upper())
            return sorted(dots) + rest
        return sorted(names, key=lambda n: n.encode("utf-8", "surrogateescape"))

    def text(self, s):
        b = s.encode(self.texts) if isinstance(s, str) else s
        return b.replace(b"\n", self.nl)

    def msg(self, code, label=None):
        text = TEXTS[code].encode(self.texts)
        if label is not None:
            text = text.replace(b"%s", self.fs_name(label))
        return self.text(PREFIX + text)

    def banner(self):
        return self.text("\n".join(BANNER) + "\n")

    def ok(self, name):
        return self.text(b"Success > " + self.fs_name(name) + b"\n\n")

    def fail(self, name):
        return self.text(b"Failure > " + self.fs_name(name) + b"\n\n")


def posix_platform():
    # Byte for byte in the C locale, whose texts are Shift-JIS.
    p = Platform("posix", b"\n", "/", False, [], "utf-8")
    p.env = {"LC_ALL": "C"}
    return p


def windows_platform(runner):
    # The runner's default locale is ja_JP.UTF-8: code page 932.
    return Platform("windows", b"\r\n", "\\", True, runner, "cp932")


# -------------------------------------------------------------- containers

def lit_stream(data):
    """A stream of literal runs only: always decodable, easy to trust."""
    return literal_runs(data)


def container(data=b"", ext=b"txt", stream=None, packed=None, unpacked=None,
              magic=b"QVZ\x02"):
    if stream is None:
        stream = lit_stream(data)
    ext4 = (ext + b"\0\0\0\0")[:4]
    packed = len(stream) if packed is None else packed
    unpacked = len(data) if unpacked is None else unpacked
    return (magic + ext4 + packed.to_bytes(4, "big") + unpacked.to_bytes(4, "big")
            + stream)


# ------------------------------------------------------------------ runner

class Failure(Exception):
    pass


ANY = ("any content",)   # in changes: the path must exist, with any content


class Case:
    """One case's scratch directory and checks."""

    def __init__(self, root, plat, tools):
        self.root = root
        self.plat = plat
        self.tools = tools
        os.makedirs(root)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def write(self, rel, data):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)

    def read(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()

    def mkdir(self, rel):
        os.makedirs(self.path(rel), exist_ok=True)

    def snapshot(self):
        """Every path in the tree: file contents, or a marker for others."""
        tree = {}
        for dirpath, dirnames, filenames in os.walk(self.root):
            for n in dirnames + filenames:
                p = os.path.join(dirpath, n)
                rel = os.path.relpath(p, self.root)
                st = os.lstat(p)
                if stat.S_ISREG(st.st_mode):
                    with open(p, "rb") as f:
                        tree[rel] = f.read()
                elif stat.S_ISLNK(st.st_mode):
                    tree[rel] = ("link", os.readlink(p))
                elif stat.S_ISDIR(st.st_mode):
                    tree[rel] = ("dir",)
                else:
                    tree[rel] = ("special",)
        return tree

    def run(self, args, cwd=".", preexec=None, tool=None, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, timeout=120):
        """Runs a tool, the unpacker unless told, through the platform's
        runner: its stdout, exit status and stderr."""
        tool = tool or self.tools.tool
        cmd = self.plat.runner + [tool] + args
        env = dict(os.environ, **self.plat.env)
        try:
            p = subprocess.run(cmd, cwd=self.path(cwd), env=env, stdin=subprocess.DEVNULL,
                               stdout=stdout, stderr=stderr, timeout=timeout,
                               preexec_fn=preexec)
        except subprocess.TimeoutExpired:
            raise Failure("%s did not finish within %d s: %r"
                          % (os.path.basename(tool), timeout, args))
        return p.stdout, p.returncode, p.stderr

    def check_tree(self, before, args, changes=None):
        """The tree must be as before but for changes: path -> new content,
        ANY (there, with any content) or None (removed)."""
        after = self.snapshot()
        want = dict(before)
        for k, v in (changes or {}).items():
            if v is None:
                want.pop(k, None)
            elif v is ANY:
                want[k] = after.get(k, "missing")
            else:
                want[k] = v
        if after != want:
            diff = sorted(set(after) ^ set(want)) or \
                sorted(k for k in after if after[k] != want.get(k))
            raise Failure("files differ after %r: %r" % (args, diff))

    def expect(self, args, out, rc=0, changes=None, cwd=".", preexec=None, tool=None,
               err=b""):
        """Runs a tool, the unpacker unless told: stdout must be out (after
        the banner, for the unpacker), stderr err, the exit status rc, and
        the tree as before but for changes (see check_tree)."""
        before = self.snapshot()
        got, code, got_err = self.run(args, cwd, preexec, tool)
        want = self.plat.banner() + out if tool is None else out
        name = os.path.basename(tool or self.tools.tool)
        if got != want:
            raise Failure("stdout differs for %s %r\n  want %r\n  got  %r"
                          % (name, args, want, got))
        if got_err != err:
            raise Failure("stderr differs for %s %r\n  want %r\n  got  %r"
                          % (name, args, err, got_err))
        if code != rc:
            raise Failure("%s %r: exit status %d, want %d" % (name, args, code, rc))
        self.check_tree(before, args, changes)


def temp_file_of(t, proc):
    """The temporary file that proc is writing in the case directory: a
    path to stat it by, or None yet. Named .qvz*.tmp, or on Linux an
    unnamed file (O_TMPFILE), found among the process's descriptors."""
    for n in os.listdir(t.root):
        if n.startswith(".qvz") and n.endswith(".tmp"):
            return os.path.join(t.root, n)
    fds = "/proc/%d/fd" % proc.pid
    try:
        for fd in os.listdir(fds):
            target = os.readlink(os.path.join(fds, fd))
            if target.startswith(t.root + os.sep + "#") and target.endswith("(deleted)"):
                return os.path.join(fds, fd)
    except OSError:
        pass
    return None


def wait_for_temp_file(t, proc, what, seconds=30):
    """Waits until proc writes its temporary file; fails if it never does."""
    deadline = time.time() + seconds
    while time.time() < deadline and proc.poll() is None:
        path = temp_file_of(t, proc)
        if path:
            return path
        time.sleep(0.002)
    proc.kill()
    proc.wait()
    raise Failure("no temporary file seen while %s (exit %r)" % (what, proc.returncode))


def same_as_one_by_one(t, args, fast="fast", ref="ref", preexec=None, what="", whole=False):
    """Runs unqvz in fast and the plain driver (entry after entry through
    decode_qvz, or with whole through the whole-buffer model) in ref, two
    copies of one tree, in the same conditions (preexec); stdout, exit
    status and the files left must be the same."""
    out, code, err = t.run(args, cwd=fast, preexec=preexec)
    want, want_code, want_err = t.run((["--whole"] if whole else []) + args, cwd=ref,
                                      preexec=preexec, tool=t.tools.unqvz_ref)
    if out != want or code != want_code or err or want_err:
        lines = [(a, b) for a, b in zip(out.split(b"\n"), want.split(b"\n")) if a != b]
        raise Failure("%sstdout differs from the one-by-one run (%d, %d, %r): first %r"
                      % (what, code, want_code, err[-300:] or want_err[-300:], lines[:2]))
    tree = t.snapshot()
    a = {k[len(fast) + 1:]: v for k, v in tree.items() if k.startswith(fast + os.sep)}
    b = {k[len(ref) + 1:]: v for k, v in tree.items() if k.startswith(ref + os.sep)}
    if a != b:
        diff = sorted(set(a) ^ set(b)) or sorted(k for k in a if a[k] != b[k])
        raise Failure("%sfiles differ from the one-by-one run: %r" % (what, diff[:10]))
    return out


CASES = []


def case(fn):
    CASES.append(fn)
    return fn


class Skip(Exception):
    """Raised by a case that cannot run here; says why."""


def plain(fn):
    """A case that needs the tool's own memory use or speed (a race with an
    encoding under way), so not under a checker such as valgrind or the
    sanitizers."""
    fn.plain = True
    return fn


def only(*platforms):
    def mark(fn):
        fn.platforms = platforms
        return fn
    return mark


# ------------------------------------------------------------ the packer

def qvz(t, args, cwd=".", stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
        preexec=None):
    """Runs the packer: its stdout, exit status and stderr."""
    return t.run(args, cwd, preexec, t.tools.qvz, stdout, stderr, timeout)


def text(t, s):
    """s as the build prints it: names in its code page, its line end."""
    b = s.encode(t.plat.codepage, "surrogateescape") if isinstance(s, str) else s
    return b.replace(b"\n", t.plat.nl)


# ------------------------------------------------------------------- data

def sample_text(n):
    out = bytearray()
    k = 0
    while len(out) < n:
        out += b"line %d: the packer keeps %d bytes of context\n" % (k, k % 97)
        k += 1
    return bytes(out[:n])


def noise(n, seed=1):
    out = bytearray(n)
    x = seed
    for k in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out[k] = x >> 23
    return bytes(out)
