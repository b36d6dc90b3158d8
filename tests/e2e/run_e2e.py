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
import os
import shlex
import shutil
import subprocess
import sys
import threading
import time
import traceback

from e2e_lib import (CASES, PREFIX, TEXTS, USAGE, Case, Failure, Skip, case, container,
                     lit_stream, only, posix_platform, windows_platform)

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
    # A UTF-8 locale that is not installed reads as UTF-8 by its name.
    for env in ({"LC_ALL": "xx_YY.UTF-8"}, {"LC_ALL": "", "LC_CTYPE": "", "LANG": "xx_YY.utf8"}):
        t.plat = p.with_locale("utf-8", env, texts="utf-8")
        check_probe(t, ["-505", "dec_qvzlz"], t.plat.msg(-505, "dec_qvzlz"), 99)
    # Any other locale keeps the Shift-JIS bytes.
    for env in ({"LC_ALL": "POSIX"}, {"LC_ALL": "xx_YY.ISO-8859-1"}):
        other = p.with_locale("utf-8", env, texts="cp932")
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


# The packer's cases, the fault table and the entries in flight together
# register with the same @case, after this script's own.
import qvz_cases  # noqa: E402,F401
import fault_cases  # noqa: E402,F401
import order_cases  # noqa: E402,F401
import shortage_cases  # noqa: E402,F401


# -------------------------------------------------------------------- main

class Tools:
    pass


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tool", required=True, help="the unqvz binary")
    ap.add_argument("--mkqvz", required=True, help="the fixture packer")
    ap.add_argument("--errprobe", required=True, help="the errormes probe")
    ap.add_argument("--unqvz-ref", required=True,
                    help="the plain driver: entry after entry through decode_qvz")
    ap.add_argument("--qvz", required=True, help="the qvz binary (the packer)")
    ap.add_argument("--holdopen", default="",
                    help="a program that holds a file open elsewhere (Windows)")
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
    tools.holdopen = os.path.abspath(a.holdopen) if a.holdopen else ""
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
