#!/usr/bin/env python3
"""End-to-end tests of the unqvz binary.

Each case builds a directory tree, runs the tool in it and compares the
exact bytes of stdout, the exit status and the files left afterwards.

The platform is a parameter: --platform posix for the native build,
--platform windows for the Windows build run through --runner (an emulator
such as wine). Where the two rightly differ (newline, separator, order of
the entries, what the file system can hold), the case asks the platform
object instead of carrying a copy of itself.
"""

import argparse
import copy
import os
import shlex
import shutil
import stat
import subprocess
import sys
import threading
import time
import traceback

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
    # Byte for byte as designed: the C locale, whose texts are Shift-JIS.
    p = Platform("posix", b"\n", "/", False, [], "utf-8")
    p.env = {"LC_ALL": "C"}
    return p


def windows_platform(runner):
    # The runner's default locale is ja_JP.UTF-8: code page 932.
    return Platform("windows", b"\r\n", "\\", True, runner, "cp932")


# -------------------------------------------------------------- containers

def lit_stream(data):
    """A stream of literal runs only: always decodable, easy to trust."""
    cmds = [(3, bytes([len(c)]) + c)
            for c in (data[k:k + 255] for k in range(0, len(data), 255))]
    return group(cmds)


def group(cmds):
    """Packs (code, operands) commands four to a flag byte and ends the
    stream: a skip over nothing closes an open group, then the end mark."""
    out = bytearray()
    for g in range(0, len(cmds), 4):
        grp = cmds[g:g + 4]
        out.append(sum(code << (2 * j) for j, (code, _) in enumerate(grp)))
        for _, ops in grp:
            out += ops
    if len(cmds) % 4:
        out.append(0)
    out.append(0)
    return bytes(out)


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

    def run(self, args, cwd=".", preexec=None, tool=None):
        cmd = self.plat.runner + [tool or self.tools.tool] + args
        env = dict(os.environ, **self.plat.env)
        try:
            p = subprocess.run(cmd, cwd=self.path(cwd), env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=120, preexec_fn=preexec)
        except subprocess.TimeoutExpired:
            raise Failure("the tool did not finish within 120 s: %r" % (args,))
        return p.stdout, p.returncode, p.stderr

    def expect(self, args, out, rc=0, changes=None, cwd=".", preexec=None):
        """Runs the tool; stdout must be the banner followed by out, and the
        tree must be as before but for changes (path -> new content)."""
        before = self.snapshot()
        got, code, err = self.run(args, cwd, preexec)
        want = self.plat.banner() + out
        if got != want:
            raise Failure("stdout differs for %r\n  want %r\n  got  %r"
                          % (args, want, got))
        if code != rc:
            raise Failure("exit status %d, want %d" % (code, rc))
        if err:
            raise Failure("unexpected stderr: %r" % err)
        after = self.snapshot()
        want_tree = dict(before)
        want_tree.update(changes or {})
        if after != want_tree:
            diff = sorted(set(after) ^ set(want_tree)) or \
                sorted(k for k in after if after[k] != want_tree.get(k))
            raise Failure("files differ after %r: %r" % (args, diff))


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


# ------------------------------------------------------------------- cases

@case
def no_argument_prints_usage(t):
    t.expect([], t.plat.text(USAGE + "\n"))


@case
def further_arguments_are_ignored(t):
    t.write("a.bin", container(b"first"))
    t.write("b.bin", container(b"second"))
    t.expect(["a.bin", "b.bin"], t.plat.ok("a.bin"), changes={"a.txt": b"first"})


@case
def argument_of_256_bytes_is_refused_even_if_it_matches(t):
    t.write("a.bin", container(b"x"))
    s = t.plat.sep
    arg255 = ("." + s) * 125 + "a.bin"
    arg256 = ("." + s) * 124 + "." + s + s + "a.bin"
    assert len(arg255) == 255 and len(arg256) == 256
    t.expect([arg256], t.plat.msg(-104), rc=255)
    t.expect([arg255], t.plat.ok("a.bin"), changes={"a.txt": b"x"})


@case
def pattern_matching_nothing(t):
    t.write("a.bin", container(b"x"))
    t.expect(["*.qvz"], t.plat.msg(-104), rc=255)
    t.expect(["nodir" + t.plat.sep + "*"], t.plat.msg(-104), rc=255)
    t.expect(["sub" + t.plat.sep], t.plat.msg(-104), rc=255)


@case
def subdirectory_pattern_writes_here(t):
    # a.bin here has other content: the entry must be read from pack/.
    t.write("pack/a.bin", container(b"from pack"))
    t.write("pack/ab.bin", container(b"ab from pack", ext=b"log"))
    t.write("pack/b.bin", container(b"not matched"))
    t.write("a.bin", container(b"decoy"))
    t.expect(["pack" + t.plat.sep + "a*.bin"],
             t.plat.ok("a.bin") + t.plat.ok("ab.bin"),
             changes={"a.txt": b"from pack", "ab.log": b"ab from pack"})


@case
def mixed_entries_report_each_failure_and_go_on(t):
    good = container(b"good data", ext=b"dat")
    files = {
        "a1.bin": good,
        "a2.bin": b"QVZ",                                        # short header
        "a3.bin": container(b"x", magic=b"QVZ\x03"),             # bad magic
        "a4.bin": container(b"abc", stream=lit_stream(b"abc")[:-1]),   # cut
        "a5.bin": container(b"abcd", stream=bytes([0x02, 0, 0, 0])),  # ref < 0
        "a6.bin": container(b"", stream=b"\x00"),                # unpacked 0
        "a7.bin": container(b"x", packed=0),                     # packed 0
        "a8.bin": container(b"dec data", ext=b"t*t"),            # bad ext
        "a9.bin": container(b"x", unpacked=0x40000001),          # too large
    }
    for n, d in files.items():
        t.write(n, d)
    p = t.plat
    out = (p.ok("a1.bin")
           + p.msg(-202, "a2.bin") + p.fail("a2.bin")
           + p.msg(-202, "a3.bin") + p.fail("a3.bin")
           + p.msg(-505, "dec_qvzlz") + p.fail("a4.bin")
           + p.msg(-504, "dec_qvzlz") + p.fail("a5.bin")
           + p.msg(-503, "decode_qvz") + p.fail("a6.bin")
           + p.msg(-503, "decode_qvz") + p.fail("a7.bin")
           + p.ok("a8.bin")
           + p.msg(-202, "a9.bin") + p.fail("a9.bin"))
    t.expect(["a*.bin"], out, changes={"a1.dat": b"good data", "a8.dec": b"dec data"})


@case
def dot_entries_and_directories_are_entries(t):
    t.write("sub/a.bin", container(b"x"))
    t.mkdir("sub/dir.bin")
    p = t.plat
    out = b""
    for n in p.order([".", "..", "a.bin", "dir.bin"]):
        if n == "a.bin":
            out += p.ok(n)
        else:
            out += p.msg(-601, "decode_qvz") + p.fail(n)
    t.expect(["sub" + p.sep + "*"], out, changes={"a.txt": b"x"})


@case
def every_entry_failing_still_ends_with_0(t):
    t.write("x.bin", b"")
    t.write("y.bin", b"junk junk junk junk")
    p = t.plat
    t.expect(["?.bin"], p.msg(-202, "x.bin") + p.fail("x.bin")
             + p.msg(-202, "y.bin") + p.fail("y.bin"))


@case
def prefix_plus_name_of_255_and_256_bytes(t):
    d = "d" * 249
    t.write(d + "/a.bin", container(b"fits"))      # 250 + 5 = 255
    t.write(d + "/a.binx", container(b"too long"))  # 250 + 6 = 256
    p = t.plat
    t.expect([d + p.sep + "a*"],
             p.ok("a.bin") + p.msg(-101) + p.fail("a.binx"),
             changes={"a.txt": b"fits"})


@case
def base_name_of_64_bytes(t):
    t.write("n" * 63 + ".bin", container(b"63"))
    t.write("n" * 64 + ".bin", container(b"64"))
    p = t.plat
    t.expect(["n*"],
             p.ok("n" * 63 + ".bin") + p.msg(-102) + p.fail("n" * 64 + ".bin"),
             changes={"n" * 63 + ".txt": b"63"})


@case
def output_name_taken_by_a_directory(t):
    # As root too: "wb" cannot open a directory. The next entry goes on.
    t.write("a.bin", container(b"x"))
    t.mkdir("a.txt")
    t.write("b.bin", container(b"next"))
    p = t.plat
    t.expect(["?.bin"], p.msg(-602, "decode_qvz") + p.fail("a.bin") + p.ok("b.bin"),
             changes={"b.txt": b"next"})


@case
def source_replaced_by_its_own_output(t):
    t.write("a.txt", container(b"decoded"))
    t.expect(["a.txt"], t.plat.ok("a.txt"), changes={"a.txt": b"decoded"})


@case
def same_base_name_later_entry_wins(t):
    t.write("a.bin", container(b"from bin"))
    t.write("a.dat", container(b"from dat"))
    p = t.plat
    t.expect(["a.*"], p.ok("a.bin") + p.ok("a.dat"), changes={"a.txt": b"from dat"})


@case
def label_with_percent_is_printed_as_is(t):
    t.write("100%s%n.bin", b"not a container")
    p = t.plat
    t.expect(["100*"], p.msg(-202, "100%s%n.bin") + p.fail("100%s%n.bin"))


@case
def real_data_of_a_few_mib(t):
    data = bytearray()
    k = 0
    while len(data) < 3 << 20:
        data += b"%d: the quick brown fox %d jumps\n" % (k, k % 251)
        k += 1
    with open(t.tools.self_binary, "rb") as f:
        data += f.read()
    t.write("raw", bytes(data))
    subprocess.run(t.plat.runner + [t.tools.mkqvz, "bin", t.path("raw"), t.path("big.qvz")],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    os.remove(t.path("raw"))
    t.expect(["big.qvz"], t.plat.ok("big.qvz"), changes={"big.bin": bytes(data)})


@case
def links_at_the_output_name_are_replaced_not_followed(t):
    # The output replaces the name itself: a link there, even a dangling
    # one, is not followed, and its target is left as it was. (wine refuses
    # to move a file over a link to a device, so /dev/full is POSIX's.)
    t.write("elsewhere/x", b"target")
    os.symlink(os.path.join("elsewhere", "x"), t.path("a.txt"))
    os.symlink(os.path.join("elsewhere", "none"), t.path("b.txt"))
    names = "ab"
    if t.plat.name == "posix":
        os.symlink("/dev/full", t.path("c.txt"))
        names = "abc"
    for n in names:
        t.write(n + ".bin", container(b"from " + n.encode() * 100))
    t.expect(["?.bin"], b"".join(t.plat.ok(n + ".bin") for n in names),
             changes={n + ".txt": b"from " + n.encode() * 100 for n in names})


@case
@only("posix")
def fifo_and_device_entries_fail_without_hanging(t):
    os.mkfifo(t.path("p.bin"))
    os.symlink("/dev/zero", t.path("z.bin"))
    t.write("q.bin", container(b"after"))
    p = t.plat
    t.expect(["?.bin"],
             p.msg(-601, "decode_qvz") + p.fail("p.bin") + p.ok("q.bin")
             + p.msg(-601, "decode_qvz") + p.fail("z.bin"),
             changes={"q.txt": b"after"})


@case
@only("posix")
def fifo_at_the_output_name_is_replaced_without_hanging(t):
    t.write("a.bin", container(b"x"))
    os.mkfifo(t.path("a.txt"))
    t.expect(["a.bin"], t.plat.ok("a.bin"), changes={"a.txt": b"x"})


@case
@only("posix")
def source_type_is_known_before_it_is_opened(t):
    # Opening a FIFO acts on it: a writer waiting in its open() would be
    # let through. The entry is refused without being opened.
    os.mkfifo(t.path("p.bin"))
    done = []
    writer = threading.Thread(target=lambda: done.append(os.open(t.path("p.bin"),
                                                                 os.O_WRONLY)))
    writer.start()
    try:
        t.expect(["p.bin"], t.plat.msg(-601, "decode_qvz") + t.plat.fail("p.bin"))
        time.sleep(0.05)
        opened_by_tool = bool(done)
    finally:
        fd = os.open(t.path("p.bin"), os.O_RDONLY | os.O_NONBLOCK)
        writer.join()
        os.close(fd)
        for w in done:
            os.close(w)
    if opened_by_tool:
        raise Failure("the tool opened the FIFO")


@case
def every_message_byte_for_byte(t):
    # errprobe prints what errormes prints for a code and exits with its
    # result + 100.
    p = t.plat
    rows = [(c, "L") for c in TEXTS] + [(-101, None), (-104, None)]
    for code, label in rows:
        want = p.msg(code, label if code <= -200 else None)
        check_probe(t, [str(code)] + ([label] if label else []), want, 99)
    check_probe(t, ["-2", "L"], PREFIX, 99)
    check_probe(t, ["-700", "fn"], p.text(PREFIX + b"in fn\n"), 99)
    check_probe(t, ["-700"], PREFIX + p.msg(-501, "errormes"), 99)
    check_probe(t, ["0"], b"", 100)


def check_probe(t, args, want, rc):
    r = subprocess.run(t.plat.runner + [t.tools.errprobe] + args,
                       env=dict(os.environ, **t.plat.env), stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if r.stdout != want or r.returncode != rc:
        raise Failure("errormes %r: want %r (%d), got %r (%d)"
                      % (args, want, rc, r.stdout, r.returncode))


@case
@only("posix")
def messages_in_utf8_under_a_utf8_locale(t):
    # A UTF-8 terminal reads the same texts as UTF-8, and a non-ASCII name
    # in the same line reads correctly.
    t.plat = t.plat.with_locale("utf-8", {"LC_ALL": "C.UTF-8"}, texts="utf-8")
    p = t.plat
    for code in TEXTS:
        label = "L" if code <= -200 else None
        check_probe(t, [str(code)] + ([label] if label else []), p.msg(code, label), 99)
    t.write("表紙.bin", b"not a container")
    t.expect(["表*"], p.msg(-202, "表紙.bin") + p.fail("表紙.bin"))
    # Any other locale keeps the Shift-JIS bytes.
    other = p.with_locale("utf-8", {"LC_ALL": "POSIX"}, texts="cp932")
    t.plat = other
    check_probe(t, ["-505", "dec_qvzlz"], other.msg(-505, "dec_qvzlz"), 99)


# The cases below exist only on Windows: its directory search reads '/' and
# drive-relative patterns, matches without case, and names are in the ANSI
# code page.

@case
@only("windows")
def slash_in_pattern_reads_the_directory_searched(t):
    t.write("pack/a.bin", container(b"from pack"))
    t.write("a.bin", container(b"decoy"))
    t.expect(["pack/a*.bin"], t.plat.ok("a.bin"), changes={"a.txt": b"from pack"})


@case
@only("windows")
def drive_relative_pattern(t):
    # wine maps the Unix root to Z:, so the case directory is the current
    # directory of drive Z:.
    t.write("a.bin", container(b"here"))
    t.expect(["Z:a*.bin"], t.plat.ok("a.bin"), changes={"a.txt": b"here"})


@case
@only("windows")
def matching_ignores_case(t):
    t.write("a.bin", container(b"lower"))
    t.write("B.Bin", container(b"mixed"))
    p = t.plat
    t.expect(["*.BIN"], p.ok("a.bin") + p.ok("B.Bin"),
             changes={"a.txt": b"lower", "B.txt": b"mixed"})


def names_in_the_code_page(t, name, out):
    t.write("sub/" + name, container(b"in sub"))
    t.write(name, container(b"here"))
    pattern = name[0] + "*.bin"
    p = t.plat
    t.expect([pattern], p.ok(name), changes={out: b"here"})
    t.expect(["sub" + p.sep + pattern], p.ok(name), changes={out: b"in sub"})


@case
@only("windows")
def japanese_names_under_code_page_932(t):
    # 表 is 95 5C in Shift-JIS: its second byte must not end a directory.
    names_in_the_code_page(t, "表紙.bin", "表紙.txt")


@case
@only("windows")
def names_under_a_single_byte_code_page(t):
    # In code page 1252 the bullet is the byte 95, a lead byte in 932; here it
    # is a byte of its own, and the dot after it starts the extension.
    t.plat = t.plat.with_locale("cp1252", {"UNQVZ_WINE_LANG": "en_US.UTF-8"})
    names_in_the_code_page(t, "\u2022.bin", "\u2022.txt")


# The packer's cases live in qvz_cases.py and register with @case above;
# it imports this script under its file name.
sys.modules.setdefault("run_e2e", sys.modules[__name__])
import qvz_cases  # noqa: E402,F401
import fault_cases  # noqa: E402,F401
import order_cases  # noqa: E402,F401


# -------------------------------------------------------------------- main

class Tools:
    pass


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tool", required=True, help="the unqvz binary")
    ap.add_argument("--mkqvz", required=True, help="the fixture packer")
    ap.add_argument("--errprobe", required=True, help="the errormes probe")
    ap.add_argument("--unqvz-ref", required=True,
                    help="the driver as designed: entry after entry through decode_qvz")
    ap.add_argument("--qvz", required=True, help="the qvz binary (the packer)")
    ap.add_argument("--work", required=True, help="scratch directory")
    ap.add_argument("--platform", choices=["posix", "windows"], default="posix")
    ap.add_argument("--runner", default="", help="command prefix for target binaries")
    ap.add_argument("-k", default="", help="run only cases whose name holds this")
    ap.add_argument("--checker", default="",
                    help="the runner is a checker (valgrind, sanitizers): skip @plain cases")
    a = ap.parse_args()

    runner = shlex.split(a.runner)
    plat = posix_platform() if a.platform == "posix" else windows_platform(runner)
    plat.runner = runner
    tools = Tools()
    tools.tool = os.path.abspath(a.tool)
    tools.mkqvz = os.path.abspath(a.mkqvz)
    tools.errprobe = os.path.abspath(a.errprobe)
    tools.unqvz_ref = os.path.abspath(a.unqvz_ref)
    tools.qvz = os.path.abspath(a.qvz)
    tools.self_binary = tools.tool

    shutil.rmtree(a.work, ignore_errors=True)
    failed = 0
    ran = 0
    for fn in CASES:
        if a.k not in fn.__name__:
            continue
        if plat.name not in getattr(fn, "platforms", (plat.name,)):
            print("skip %s (not on %s)" % (fn.__name__, plat.name))
            continue
        if a.checker and getattr(fn, "plain", False):
            print("skip %s (not under %s)" % (fn.__name__, a.checker))
            continue
        ran += 1
        t = Case(os.path.join(a.work, fn.__name__), plat, tools)
        try:
            fn(t)
            print("ok   %s" % fn.__name__)
        except Skip as e:
            ran -= 1
            print("skip %s (%s)" % (fn.__name__, e))
        except Failure as e:
            failed += 1
            print("FAIL %s: %s" % (fn.__name__, e))
        except Exception:
            failed += 1
            print("FAIL %s:\n%s" % (fn.__name__, traceback.format_exc()))
    print("%d of %d cases passed" % (ran - failed, ran))
    if failed == 0:
        shutil.rmtree(a.work, ignore_errors=True)
    return 1 if failed or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
