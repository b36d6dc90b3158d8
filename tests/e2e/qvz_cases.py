"""End-to-end cases of the packer, qvz.

Registered with e2e_lib's @case, so they run in the same scratch
directories, on both builds. Each checks stderr and stdout byte for byte,
the exit status and the files left; the round trips end with the unpacker
itself restoring what the packer made.
"""

import os
import pty
import select
import shutil
import signal
import stat
import subprocess
import threading
import time

from e2e_lib import (ANY, MAX, Failure, Skip, case, container, lit_stream, noise, only, plain,
                     qvz, sample_text, text, wait_for_temp_file)


def expect(t, args, rc=0, err="", out=b"", changes=None, cwd="."):
    """Runs qvz: stderr, stdout and exit status must be these, and the tree
    as before but for changes (path -> new content, ANY, or None: removed)."""
    t.expect(args, text(t, out), rc, changes, cwd, tool=t.tools.qvz, err=text(t, err))


def unpack(t, name, cwd="."):
    """Runs the unpacker on one container; it must report success."""
    out, code, _ = t.run([name], cwd)
    if code != 0 or b"Success > " not in out or b"Failure > " in out:
        raise Failure("unqvz %s: exit %d, %r" % (name, code, out))


def periodic(n, period):
    return bytes(0x41 + k % period for k in range(n))


# ------------------------------------------------------------- round trips

@case
def qvz_round_trip_through_the_unpacker(t):
    # name, content, options: every kind of data at the three kinds of level.
    rows = [
        ("notes.txt", sample_text(200000), ["-1"]),
        ("notes2.txt", sample_text(200000), []),
        ("notes3.txt", sample_text(200000), ["-9"]),
        ("x.tar.gz", noise(40000), ["--best"]),        # incompressible
        ("run.bin", b"\0" * 70000, ["--fast"]),
        ("per.dat", periodic(30000, 37), ["-5"]),
        ("edge.dat", noise(2048) * 3 + noise(35, 9) * 2, ["-9"]),   # distance 2048
        ("one.c", b"x", []),
        ("sp ace.t b", b"a space in the name and the extension", []),
        ("n" * 63 + ".txt", b"a base name of 63 bytes", []),
    ]
    with open(t.tools.qvz, "rb") as f:
        rows.append(("self.exe", f.read()[:300000], ["-6"]))   # real binary
    for name, data, _ in rows:
        t.write(name, data)
    for name, data, opts in rows:
        container_name = name[:name.rindex(".")] + ".qvz"
        expect(t, opts + [name], changes={container_name: ANY})
    # The promise: only the containers left, the unpacker in their
    # directory gives back every FILE byte for byte.
    for name, data, _ in rows:
        os.remove(t.path(name))
    for name, data, _ in rows:
        unpack(t, name[:name.rindex(".")] + ".qvz")
        if t.read(name) != data:
            raise Failure("%s not restored byte for byte" % name)


@case
def qvz_keeps_file_and_writes_beside_it(t):
    t.write("sub/a.b.txt", b"in a subdirectory")
    t.write("a.b.qvz", b"not to be touched")
    expect(t, ["sub/a.b.txt"], changes={"sub/a.b.qvz": ANY})
    if t.read("sub/a.b.txt") != b"in a subdirectory":
        raise Failure("FILE changed")
    os.remove(t.path("sub/a.b.txt"))
    unpack(t, "a.b.qvz", cwd="sub")
    if t.read("sub/a.b.txt") != b"in a subdirectory":
        raise Failure("not restored")


@case
def qvz_no_extension_warns_and_exits_2(t):
    t.write("data", b"no extension here")
    warn = ("qvz: data: warning: no extension: the unpacker will restore it as "
            "data.dec (use -e EXT)\n")
    expect(t, ["data"], rc=2, err=warn, changes={"data.qvz": ANY})
    expect(t, ["-q", "-f", "data"], rc=2)   # silenced, still a warning
    os.remove(t.path("data"))
    unpack(t, "data.qvz")
    if t.read("data.dec") != b"no extension here":
        raise Failure("data.dec differs")
    t.write("data", b"with -e")
    expect(t, ["-f", "-e", "bin", "data"], changes={"data.qvz": ANY})
    unpack(t, "data.qvz")
    if t.read("data.bin") != b"with -e":
        raise Failure("data.bin differs")
    # A warning and an error: the error decides.
    t.write("e.txt", b"")
    expect(t, ["-f", "data", "e.txt"], rc=1, changes={"data.qvz": ANY},
           err=warn + "qvz: e.txt: empty file: the unpacker cannot restore 0 bytes\n")
    # The name is the container's: with -o its base name counts.
    t.write("sub/raw", b"elsewhere")
    expect(t, ["-o", "sub/x.y.qvz", "sub/raw"], rc=2, changes={"sub/x.y.qvz": ANY},
           err="qvz: sub/raw: warning: no extension: the unpacker will restore it as "
               "x.y.dec (use -e EXT)\n")
    unpack(t, "x.y.qvz", cwd="sub")
    if t.read("sub/x.y.dec") != b"elsewhere":
        raise Failure("x.y.dec differs")


@case
def qvz_extension_option_replaces_a_long_one(t):
    t.write("photo.jpeg", noise(1000))
    expect(t, ["photo.jpeg"], rc=1,
           err="qvz: photo.jpeg: extension longer than 3 bytes: the unpacker would "
               "restore it as .dec; use -e EXT\n")
    expect(t, ["-e", "jpg", "photo.jpeg"], changes={"photo.qvz": ANY})
    unpack(t, "photo.qvz")
    if t.read("photo.jpg") != noise(1000):
        raise Failure("photo.jpg differs")


@case
def qvz_stdout_is_the_container_in_binary(t):
    data = b"lines\nand\r\nbytes\x1a\x00\n" * 200
    t.write("a.txt", data)
    out, code, err = qvz(t, ["-c", "a.txt"])
    if code != 0 or err:
        raise Failure("qvz -c: %d %r" % (code, err))
    expect(t, ["a.txt"], changes={"a.qvz": ANY})
    if out != t.read("a.qvz"):
        raise Failure("-c differs from the container written to a file")


def qvz_stdin(t, args, data, cwd="."):
    """Runs qvz with data on its standard input: stdout, exit status, stderr."""
    p = subprocess.run(t.plat.runner + [t.tools.qvz] + args, cwd=t.path(cwd), input=data,
                       env=dict(os.environ, **t.plat.env), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120)
    return p.stdout, p.returncode, p.stderr


@case
def qvz_packs_standard_input(t):
    # cat f | qvz > f.qvz, qvz -c -, qvz -o NAME -: the container of the
    # same bytes in a FILE without extension, on every thread count; -e
    # gives it one. Several segments, so that the run splits them.
    data = sample_text(5 << 20) + noise(70000)
    t.write("data", data)
    expect(t, ["data"], rc=2, changes={"data.qvz": ANY},
           err="qvz: data: warning: no extension: the unpacker will restore it as data.dec "
               "(use -e EXT)\n")
    want = t.read("data.qvz")
    for args in ([], ["-"], ["-c"], ["-c", "-"], ["-T", "1"], ["-T", "5", "-"]):
        out, code, err = qvz_stdin(t, args, data)
        if (out != want, code, err) != (False, 0, b""):
            raise Failure("qvz %r < data: %d %r, container %s" % (args, code, err,
                                                                  "differs" if out != want
                                                                  else "the same"))
    out, code, err = qvz_stdin(t, ["-v", "-o", "sub.qvz"], data, cwd=".")
    size = len(want)
    verbose = "qvz: (stdin): %d -> %d bytes (%.2f%%) -> sub.qvz\n" % (len(data), size,
                                                                      100.0 * size / len(data))
    if (out, code, err) != (b"", 0, text(t, verbose)) or t.read("sub.qvz") != want:
        raise Failure("qvz -v -o sub.qvz < data: %d %r" % (code, err))
    # Restored as BASE.dec, or with -e under that extension.
    os.remove(t.path("data"))
    unpack(t, "sub.qvz")
    out, code, _ = qvz_stdin(t, ["-e", "txt", "-o", "e.qvz"], data)
    unpack(t, "e.qvz")
    if t.read("sub.dec") != data or t.read("e.txt") != data or code != 0:
        raise Failure("not restored as sub.dec and e.txt")
    # Nothing to pack, and beyond what a container holds (a sparse file,
    # refused unread); no file is made either way.
    before = t.snapshot()
    out, code, err = qvz_stdin(t, ["-o", "x.qvz"], b"")
    if (out, code, err) != (b"", 1, text(t, "qvz: (stdin): empty file: the unpacker cannot "
                                           "restore 0 bytes\n")):
        raise Failure("empty standard input: %d %r" % (code, err))
    t.check_tree(before, ["-o", "x.qvz"])
    with open(t.path("big"), "wb") as f:
        f.truncate(MAX + 1)
    with open(t.path("big"), "rb") as big:
        p = subprocess.run(t.plat.runner + [t.tools.qvz, "-c"], cwd=t.root, stdin=big,
                           env=dict(os.environ, **t.plat.env), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
    want_err = text(t, "qvz: (stdin): larger than 1073741824 bytes, the most a container "
                       "holds\n")
    if (p.stdout, p.returncode, p.stderr) != (b"", 1, want_err):
        raise Failure("qvz -c < big: %d %r" % (p.returncode, p.stderr))
    os.remove(t.path("big"))


@case
@only("posix")
@plain
def qvz_standard_input_beyond_the_limit_through_a_pipe(t):
    # A pipe tells no size: read to the limit and one byte more, then
    # refused, and nothing goes out.
    writer = subprocess.Popen(["head", "-c", str(MAX + 1), "/dev/zero"], stdout=subprocess.PIPE)
    p = subprocess.run([t.tools.qvz, "-1"], cwd=t.root, stdin=writer.stdout,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    writer.stdout.close()
    writer.kill()
    writer.wait()
    want = b"qvz: (stdin): larger than 1073741824 bytes, the most a container holds\n"
    if (p.stdout, p.returncode, p.stderr) != (b"", 1, want):
        raise Failure("qvz < pipe of 1 GiB + 1: %d %r" % (p.returncode, p.stderr))


@case
def qvz_verbose_reports_the_ratio(t):
    t.write("a.txt", sample_text(10000))
    t.write("b.txt", sample_text(5000))
    before = t.snapshot()
    _, code, err = qvz(t, ["-v", "a.txt", "b.txt"])
    t.check_tree(before, ["-v"], {"a.qvz": ANY, "b.qvz": ANY})
    want = ""
    for n, size in (("a", 10000), ("b", 5000)):
        c = os.path.getsize(t.path(n + ".qvz"))
        want += "qvz: %s.txt: %d -> %d bytes (%.2f%%) -> %s.qvz\n" % (n, size, c,
                                                                    100.0 * c / size, n)
    if code != 0 or err != text(t, want):
        raise Failure("qvz -v: %d %r, want %r" % (code, err, text(t, want)))


# --------------------------------------------------------------- refusals

@case
def qvz_refusals_touch_nothing(t):
    t.write("a.txt", b"packable")
    t.write("a.qvz", b"an older container")
    t.write("e.txt", b"")
    t.write("n" * 64 + ".txt", b"base name of 64")
    t.write("p.表", b"a byte the unpacker refuses")
    t.write("c.qvz", b"a container's own name")
    t.mkdir("d.txt")
    n64 = "n" * 64
    rows = [
        (["e.txt"], "qvz: e.txt: empty file: the unpacker cannot restore 0 bytes\n"),
        (["none.txt"], "qvz: none.txt: No such file or directory\n"),
        (["d.txt"], "qvz: d.txt: a directory; use -r to pack the files under it\n"),
        (["a.txt"], "qvz: a.txt: a.qvz already exists; use -f to replace it\n"),
        (["c.qvz"], "qvz: c.qvz: the container would replace FILE itself; use -o NAME\n"),
        (["-f", "c.qvz"], "qvz: c.qvz: the container would replace FILE itself; "
                          "use -o NAME\n"),
        (["-f", "-o", "./a.txt", "a.txt"], "qvz: a.txt: the container would replace "
                                           "FILE itself; use -o NAME\n"),
        ([n64 + ".txt"], "qvz: %s.txt: the base name of %s.qvz has 64 bytes or more: the "
                         "unpacker cannot restore it\n" % (n64, n64)),
        (["-o", n64 + ".qvz", "a.txt"], "qvz: a.txt: the base name of %s.qvz has 64 bytes "
                                        "or more: the unpacker cannot restore it\n" % n64),
        (["p.表"], "qvz: p.表: extension holds a byte the unpacker does not accept (only "
                  "printable ASCII, none of \" \\ ? * < > | : /); use -e EXT\n"),
    ]
    for args, err in rows:
        expect(t, args, rc=1, err=err)


@case
def qvz_refuses_a_file_over_the_limit(t):
    with open(t.path("big.bin"), "wb") as f:
        f.truncate(MAX + 1)                # sparse, and never read
    # No snapshot: it would read the gigabyte.
    _, code, err = qvz(t, ["-1", "big.bin"])
    want = text(t, "qvz: big.bin: larger than 1073741824 bytes, the most a container "
                   "holds\n")
    if code != 1 or err != want:
        raise Failure("over the limit: %d %r" % (code, err))
    if os.listdir(t.root) != ["big.bin"]:
        raise Failure("files left: %r" % os.listdir(t.root))
    os.remove(t.path("big.bin"))


@case
def qvz_usage_errors(t):
    t.write("a.txt", b"x")
    t.write("b.txt", b"y")
    tail = "Try 'qvz --help' for more information.\n"
    rows = [
        (["-l"], "qvz: no FILE given\n"),
        (["-x", "a.txt"], "qvz: unknown option '-x'\n"),
        (["--fast=1", "a.txt"], "qvz: unknown option '--fast=1'\n"),
        (["--f", "a.txt"], "qvz: option '--f' is ambiguous; possibilities: '--fast' '--force'\n"),
        (["a.txt", "--threads"], "qvz: option --threads needs a value\n"),
        (["a.txt", "-o"], "qvz: option -o needs a value\n"),
        (["-e", "jpeg", "a.txt"], "qvz: -e 'jpeg': an extension is 1 to 3 printable ASCII "
                                  "bytes, none of \" \\ ? * < > | : /\n"),
        (["-o", "x.qvz", "a.txt", "b.txt"], "qvz: -o takes one FILE only\n"),
        (["-c", "a.txt", "b.txt"], "qvz: -c takes one FILE only\n"),
        (["-t", "-l", "a.txt"], "qvz: cannot combine -t and -l\n"),
        (["-r", "-c", "a.txt"], "qvz: cannot combine -r and -o, -c or -e\n"),
        (["-", "a.txt"], "qvz: standard input (-) is packed on its own: give no other FILE\n"),
    ]
    for args, err in rows:
        expect(t, args, rc=1, err=err + tail)
    out, code, err = qvz(t, ["-h"])
    if code != 0 or err or not out.startswith(b"Usage: qvz [OPTION]... [FILE]...") \
            or b"-o NAME" not in out:
        raise Failure("qvz -h: %d %r %r" % (code, out[:60], err))
    expect(t, ["-V"], out=b"qvz 1.02 (the library's 1.2.0)\n")


@case
def qvz_later_files_go_on_after_a_failure(t):
    t.write("a.txt", b"first")
    t.write("c.txt", b"third")
    expect(t, ["a.txt", "b.txt", "c.txt"], rc=1, changes={"a.qvz": ANY, "c.qvz": ANY},
           err="qvz: b.txt: No such file or directory\n")
    for n, data in (("a", b"first"), ("c", b"third")):
        os.remove(t.path(n + ".txt"))
        unpack(t, n + ".qvz")
        if t.read(n + ".txt") != data:
            raise Failure(n + ".txt not restored")


@case
@only("posix")
def qvz_fifo_device_and_changing_files_are_refused(t):
    os.mkfifo(t.path("p.txt"))
    os.symlink("/dev/null", t.path("z.txt"))
    # sysfs says 4096 bytes and gives a few; procfs says 0 and gives more.
    os.symlink("/sys/devices/system/cpu/online", t.path("s.txt"))
    os.symlink("/proc/self/status", t.path("r.txt"))
    t.write("s.qvz", b"old container")
    rows = [
        (["p.txt"], "qvz: p.txt: not a regular file\n"),
        (["-f", "z.txt"], "qvz: z.txt: not a regular file\n"),
        (["-f", "s.txt"], "qvz: s.txt: file changed as it was read; nothing written\n"),
        (["-f", "r.txt"], "qvz: r.txt: file changed as it was read; nothing written\n"),
    ]
    for args, err in rows:
        expect(t, args, rc=1, err=err)


@case
@only("posix")
def qvz_follows_a_link_only_with_force(t):
    # qvz dir/* packs what qvz -r dir packs: a link named is refused, as
    # gzip and zstd refuse it, a dangling one too; -f follows it.
    t.write("a.txt", b"the file a link leads to\n")
    os.symlink("a.txt", t.path("host.txt"))
    os.symlink("gone.txt", t.path("dead.txt"))
    refused = "qvz: %s: a symbolic link, not followed; use -f to pack the file it leads to\n"
    expect(t, ["host.txt", "dead.txt", "a.txt"], rc=1, changes={"a.qvz": ANY},
           err=refused % "host.txt" + refused % "dead.txt")
    expect(t, ["-f", "host.txt"], changes={"host.qvz": t.read("a.qvz")})
    expect(t, ["-f", "dead.txt"], rc=1, err="qvz: dead.txt: No such file or directory\n")


@case
@only("posix")
def qvz_long_directory_path(t):
    d = "/".join(["d" * 100] * 3)          # 302 bytes of directory
    t.write(d + "/a.txt", b"deep")
    expect(t, [d + "/a.txt"], changes={d + "/a.qvz": ANY})
    os.remove(t.path(d + "/a.txt"))
    unpack(t, "a.qvz", cwd=d)
    if t.read(d + "/a.txt") != b"deep":
        raise Failure("not restored")


@case
@only("windows")
def qvz_upper_case_container_name_is_the_file_itself(t):
    # Names do not differ by case on Windows: A.QVZ would become A.qvz.
    t.write("A.QVZ", b"a file named like a container")
    expect(t, ["-f", "A.QVZ"], rc=1,
           err="qvz: A.QVZ: the container would replace FILE itself; use -o NAME\n")


# ------------------------------------------------------------ atomic write

@case
def qvz_failed_write_leaves_nothing(t):
    t.write("a.txt", sample_text(50000))
    # disk full on standard output
    with open("/dev/full", "wb") as full:
        _, code, err = qvz(t, ["-c", "a.txt"], stdout=full)
    want = text(t, "qvz: a.txt: write error on standard output: No space left on device\n")
    if code != 1 or err != want:
        raise Failure("-c into /dev/full: %d %r, want %r" % (code, err, want))
    # no directory to hold the temporary file
    expect(t, ["-o", "nodir/a.qvz", "a.txt"], rc=1,
           err="qvz: a.txt: cannot create a temporary file beside nodir/a.qvz: "
               "No such file or directory\n")
    # a directory holds the container's name: the rename fails, and the
    # temporary file written in full goes
    t.write("a.qvz/keep", b"kept")
    before = t.snapshot()
    _, code, err = qvz(t, ["-f", "a.txt"])
    prefix = text(t, "qvz: a.txt: cannot rename the temporary file to a.qvz: ")
    if code != 1 or not err.startswith(prefix) or not err.endswith(t.plat.nl):
        raise Failure("rename onto a directory: %d %r" % (code, err))
    t.check_tree(before, ["-f", "a.txt"])


@case
def qvz_containers_and_outputs_keep_the_times(t):
    # As gzip and gzip -d keep them: a container gets its FILE's
    # modification and access times, a restored file its container's. A
    # stream (standard input or output) has none to give or take, and
    # unqvz writes a new file. Whole seconds, which every file system holds;
    # the access times a day ahead, which no read moves (under relatime a
    # read moves one older than the file's other times, and wine reads a
    # file's first bytes as it opens it).
    def times(name):
        st = os.stat(t.path(name))
        return st.st_mtime_ns, st.st_atime_ns
    sec = 1000000000
    ahead = (time.time_ns() // sec + 86400) * sec
    file_times = (ahead, 1200000000 * sec)            # atime, mtime (2008)
    box_times = (ahead + 3600 * sec, 1400000000 * sec)
    t.write("a.txt", sample_text(300000))
    os.utime(t.path("a.txt"), ns=file_times)
    _, code, err = qvz(t, ["a.txt"])
    if code != 0 or err or times("a.qvz") != file_times[::-1]:
        raise Failure("qvz a.txt: %d %r, a.qvz has %r" % (code, err, times("a.qvz")))
    os.utime(t.path("a.txt"), ns=file_times)   # reading it may have moved its atime
    _, code, err = qvz(t, ["-o", "sub.qvz", "a.txt"])
    if code != 0 or times("sub.qvz") != file_times[::-1]:
        raise Failure("qvz -o: sub.qvz has %r" % (times("sub.qvz"),))
    os.remove(t.path("a.txt"))
    for args, out in ((["-d", "a.qvz"], "a.txt"), (["-d", "-o", "b.out", "a.qvz"], "b.out")):
        os.utime(t.path("a.qvz"), ns=box_times)
        _, code, err = qvz(t, args)
        if code != 0 or err or times(out) != box_times[::-1]:
            raise Failure("qvz %r: %d %r, %s has %r" % (args, code, err, out, times(out)))
    # What has no times to take is new.
    new = time.time_ns() - 3600 * sec
    with open(t.path("a.qvz"), "rb") as f:
        p = subprocess.run(t.plat.runner + [t.tools.qvz, "-d", "-o", "c.out"], cwd=t.root,
                           stdin=f, env=dict(os.environ, **t.plat.env), timeout=60)
    t.mkdir("u")
    unpack(t, "../a.qvz", cwd="u")
    for name in ("c.out", "u/a.txt"):
        if times(name)[0] < new:
            raise Failure("%s has the time %r, not a new one" % (name, times(name)))
    if p.returncode != 0:
        raise Failure("qvz -d -o c.out < a.qvz: %d" % p.returncode)


@case
@plain   # a race with the encoding; ThreadSanitizer holds a signal back until
         # the thread it lands on calls into its run-time, which under load
         # came after the commit (exit 0 in a quarter of the runs)
def qvz_interrupt_removes_the_temporary_file(t):
    # Big enough that the encoding at -9 is still running when the signal
    # comes; the temporary file exists from before the encoding. Under wine
    # SIGINT arrives as the console's Ctrl-C event; SIGTERM ends a Windows
    # process without a word, so it is sent on POSIX only.
    data = sample_text(4 << 20) + noise(1 << 20) + sample_text(20 << 20)
    t.write("big.txt", data)
    t.write("big.qvz", b"the older container")
    posix = [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT]
    sigs = [signal.SIGINT] + (posix if t.plat.name == "posix" else [])
    for sig in sigs:
        before = t.snapshot()
        p = subprocess.Popen(t.plat.runner + [t.tools.qvz, "-9", "-f", "big.txt"],
                             cwd=t.root, env=dict(os.environ, **t.plat.env),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        wait_for_temp_file(t, p, "packing")
        p.send_signal(sig)
        _, err = p.communicate(timeout=60)
        # The signal itself ends the process on POSIX, after the clean-up;
        # on Windows Ctrl-C gives STATUS_CONTROL_C_EXIT, of which wine
        # hands its low byte on.
        want = -sig if t.plat.name == "posix" else 0xC000013A & 0xFF
        if p.returncode != want:
            raise Failure("signal %d: exit %r, %r" % (sig, p.returncode, err))
        t.check_tree(before, ["-9", "-f", "big.txt"])


def on_terminal(t, args, stream):
    """Runs qvz with one standard stream ("stdin", "stdout" or "stderr") a
    pseudo-terminal, the others DEVNULL or a pipe: its exit status, what it
    wrote to the terminal and its stderr (when that is not the terminal)."""
    master, slave = pty.openpty()
    ends = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
            "stderr": subprocess.PIPE}
    ends[stream] = slave
    try:
        p = subprocess.run(t.plat.runner + [t.tools.qvz] + args, cwd=t.root, timeout=60,
                           **ends)
        os.close(slave)
        slave = None
        shown = b""
        while stream != "stdin":
            try:
                chunk = os.read(master, 65536)
            except OSError:   # EIO: the other end is closed
                break
            if not chunk:
                break
            shown += chunk
    except subprocess.TimeoutExpired:
        raise Failure("qvz %r with %s a terminal: still running after 60 s" % (args, stream))
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    return p.returncode, shown, p.stderr or b""


@case
@only("posix")
def qvz_terminal_progress_and_refusal(t):
    t.write("small.bin", sample_text(8 << 20))          # exactly 8 MiB: no line
    t.write("large.bin", sample_text((8 << 20) + 1))
    for name, shown in (("small.bin", False), ("large.bin", True)):
        code, err, _ = on_terminal(t, ["-1", "-c", name], "stderr")
        if code != 0:
            raise Failure("%s: exit %d" % (name, code))
        has_line = b"%" in err and b"MB/s" in err and err.startswith(b"\rqvz: " + name.encode())
        if has_line != shown or (shown and not err.endswith(b"\r")):
            raise Failure("%s on a terminal: stderr %r" % (name, err[:200]))
    # Quiet means quiet: no progress line, no ratio, no warning.
    t.write("large", sample_text((8 << 20) + 1))
    code, err, _ = on_terminal(t, ["-q", "-v", "-1", "-c", "large"], "stderr")
    if code != 2 or err:
        raise Failure("-q on a terminal: exit %d, %r" % (code, err[:200]))
    # A container is not written to a terminal, unless forced; nor read
    # from one, as nothing typed would be one.
    out_refusal = b"qvz: a container is not written to a terminal; use -f to force\n"
    in_refusal = b"qvz: a container is not read from a terminal; use -f to force\n"
    rows = [
        (["-c", "small.bin"], "stdout", out_refusal),
        ([], "stdout", out_refusal),              # standard input to standard output
        (["-d"], "stdin", in_refusal),
        (["-d", "-"], "stdin", in_refusal),
        (["-dc", "-"], "stdin", in_refusal),
        (["-t"], "stdin", in_refusal),
        (["-tv", "-"], "stdin", in_refusal),
    ]
    for args, stream, want in rows:
        code, _, err = on_terminal(t, args, stream)
        if code != 1 or err != want:
            raise Failure("qvz %r, %s a terminal: %d %r" % (args, stream, code, err))


# --------------------------------------------------------------- qvz -r

TREE = [
    # path under t/, content, what -r says of it (None: packed)
    ("a.txt", b"a", None),
    ("empty.txt", b"", "not packed: empty file, which the unpacker cannot restore"),
    ("sub/b.c", b"b", None),
    ("sub/data", b"d", "not packed: no extension, so it would come back as data.dec"),
    ("sub/deep/e.txt", b"e", None),
    ("sub/p.jpeg", b"j", "not packed: an extension longer than 3 bytes, so it would come "
                         "back as p.dec"),
    ("sub/notes.qvz", b"junk\n", "not packed: not a container, though its container would "
                                  "have its name"),
    ("sub/x.h", b"h", None),
    ("sub/x.tcc", b"t", "not packed: {sub}x.qvz is the container of {sub}x.h, which comes "
                        "first"),
    ("sub/zz.txt", b"z", None),
]


@case
def qvz_recursive_names_what_would_not_come_back_first(t):
    # Every file of the tree in byte order of the paths: those that would
    # not come back under their own names are named before anything is
    # written, and left as they are; the rest are packed, and come back as
    # they were. A container in the tree is none of its files; a link, a
    # FIFO and a file with a container's name that is none are named too.
    sep = t.plat.sep
    def native(rel):
        return ("t/" + rel).replace("/", sep)
    for rel, data, _ in TREE:
        t.write("t/" + rel, data)
    t.write("t/sub/old.qvz", container(b"an older container"))
    t.write("t/sub/zz.qvz", container(b"in the way"))
    named = [(rel, why) for rel, _, why in TREE if why]
    if t.plat.name == "posix":
        os.symlink("../a.txt", t.path("t/sub/link.txt"))      # not followed
        os.symlink("..", t.path("t/sub/up"))                 # nor this
        os.mkfifo(t.path("t/fifo.txt"))
        link = "not packed: a link, which -r does not follow"
        named += [("sub/link.txt", link), ("sub/up", link),
                  ("fifo.txt", "not packed: not a regular file")]
    sub = native("sub/")
    report = "".join("qvz: %s: %s\n" % (native(rel), why.format(sub=sub))
                     for rel, why in sorted(named, key=lambda r: native(r[0])))
    report += "qvz: %d of %d files not packed, as named above; the others are packed\n" % (
        len(named), len(named) + sum(1 for r in TREE if not r[2]))
    exists = "qvz: %s: %s already exists; use -f to replace it\n" % (native("sub/zz.txt"),
                                                                     native("sub/zz.qvz"))
    packed = {"t/" + rel[:rel.rindex(".")] + ".qvz": ANY for rel, _, why in TREE
              if not why and rel != "sub/zz.txt"}
    expect(t, ["-r", "t"], rc=1, err=report + exists, changes=packed)
    # Forced, the one in the way goes too; quiet, nothing is said, and the
    # files left out still give 2.
    packed["t/sub/zz.qvz"] = ANY
    expect(t, ["-rqf", "t"], rc=2, changes=packed)
    for rel, data, why in TREE:
        d = os.path.dirname("t/" + rel)
        out = "out/" + d
        t.mkdir(out)
        name = os.path.basename(rel)
        if why:
            if os.path.exists(t.path(d + "/" + name[:name.rfind(".")] + ".qvz")) \
                    and rel not in ("sub/x.tcc", "sub/notes.qvz"):
                raise Failure("%s was packed" % rel)
            continue
        unpack(t, os.path.relpath(t.path(d), t.path(out)) + sep + name[:name.rindex(".")]
               + ".qvz", cwd=out)
        if t.read(out + "/" + name) != data:
            raise Failure("%s did not come back as it was" % rel)


@case
@only("posix")
def qvz_recursive_reports_a_directory_it_cannot_read(t):
    # Root reads every directory: the tool runs as nobody, where nobody can
    # reach it.
    from fault_cases import as_ordinary_user
    t.write("t/a.txt", b"a")
    t.write("t/locked/b.txt", b"b")
    for d in ("", "t"):
        os.chmod(t.path(d), 0o777)
    def as_nobody(args):
        return subprocess.run(t.plat.runner + [t.tools.qvz] + args, cwd=t.root,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, preexec_fn=as_ordinary_user(), timeout=60)
    try:
        reachable = as_nobody(["-V"]).returncode == 0
    except OSError:
        reachable = False
    if not reachable:
        raise Skip("nobody cannot run qvz from here")
    os.chmod(t.path("t/locked"), 0o300)
    p = as_nobody(["-r", "t"])
    os.chmod(t.path("t/locked"), 0o755)
    want = b"qvz: t/locked: cannot read the directory: Permission denied\n"
    if (p.returncode, p.stderr) != (1, want) or t.read("t/a.qvz")[:4] != b"QVZ\x02":
        raise Failure("qvz -r t with t/locked unreadable: %d %r" % (p.returncode, p.stderr))


# ------------------------------------------------------------- wildcards

@case
def qvz_expands_wildcards_where_the_shell_does_not(t):
    # cmd hands "*.qvz" on as typed, so qvz.exe expands '*' and '?' in each
    # FILE's last component itself, in the search's order, directories
    # and "." and ".." left out; a pattern that matches nothing is named.
    # On POSIX the shell has done it, and a FILE is a name as it stands.
    for n in ("a.txt", "b.txt", "sub/c.txt", "sub/d.txt"):
        t.write(n, sample_text(3000) + n.encode())
    t.mkdir("dir.txt")
    if t.plat.name == "posix":
        expect(t, ["-t", "*.qvz"], rc=1, err="qvz: *.qvz: No such file or directory\n")
        return
    p = t.plat.order
    expect(t, ["*.txt", "sub\\?.txt"], changes={"a.qvz": ANY, "b.qvz": ANY, "sub/c.qvz": ANY,
                                                "sub/d.qvz": ANY})
    ok = "".join("%s: OK\n" % n for n in p(["a.qvz", "b.qvz"]))
    ok += "".join("sub\\%s: OK\n" % n for n in p(["c.qvz", "d.qvz"]))
    expect(t, ["-tv", "*.qvz", "sub\\*.qvz"], out=ok)
    expect(t, ["-dt", "*.qvz"])
    expect(t, ["-tv", "z*.qvz", "a.qvz", "?.none"], rc=1, out="a.qvz: OK\n",
           err="qvz: z*.qvz: no file matches\nqvz: ?.none: no file matches\n")
    expect(t, ["-l", "dir.*"], rc=1, err="qvz: dir.*: no file matches\n")
    expect(t, ["-c", "?.txt"], rc=1,
           err="qvz: -c takes one FILE only\nTry 'qvz --help' for more information.\n")


@case
@only("windows")
def qvz_names_outside_the_ansi_code_page(t):
    # qvz.exe names its files in UTF-16, whatever the ANSI code page: each
    # FILE that a pattern finds, or that is given by name, is packed under
    # its own name and decoded back byte for byte. Only its messages are in
    # the code page (with no console, the ANSI one), '?' for each character
    # it lacks: no "best fit", so neither is e for é in 932 nor O for Ω in
    # 1252, and the emoji, two UTF-16 units, is one '?'.
    names = ["plain.txt", "表紙.txt", "café.txt", "Ωmega.txt", "😀.txt"]
    base = t.plat
    for cp, lang in (("cp1252", "en_US.UTF-8"), ("cp932", "ja_JP.UTF-8")):
        t.plat = base.with_locale(cp, {"UNQVZ_WINE_LANG": lang})
        order = t.plat.order(names)
        qvzs = [n[:-len(".txt")] + ".qvz" for n in order]

        def shown(lines):
            return "".join(lines).encode(cp, "replace").replace(b"\n", t.plat.nl)

        def check(args, lines, stream):
            """qvz must exit 0 and write lines on stream, nothing on the other."""
            out, code, err = qvz(t, args, cwd=cp)
            want = (shown(lines), b"") if stream == "err" else (b"", shown(lines))
            if (code, err, out) != (0,) + want:
                raise Failure("%s: qvz %r: %d, out %r, err %r; want %r"
                              % (cp, args, code, out, err, want))

        for n in names:
            t.write(cp + "/" + n, sample_text(3000) + n.encode())
        before = t.snapshot()
        out, code, err = qvz(t, ["-v", "*.txt"], cwd=cp)
        t.check_tree(before, ["-v", "*.txt"], {cp + "/" + c: ANY for c in qvzs})
        lines = []
        for n, c in zip(order, qvzs):
            size, packed = len(t.read(cp + "/" + n)), len(t.read(cp + "/" + c))
            lines.append("qvz: %s: %d -> %d bytes (%.2f%%) -> %s\n"
                         % (n, size, packed, 100.0 * packed / size, c))
        if (code, out, err) != (0, b"", shown(lines)):
            raise Failure("%s: qvz -v *.txt: %d, out %r, err %r; want err %r"
                          % (cp, code, out, err, shown(lines)))
        # By name, through the command line: each tests OK.
        check(["-tv"] + qvzs, ["%s: OK\n" % c for c in qvzs], "out")
        t.mkdir(cp + "/back")
        check(["-d", "-v", "-O", "back", "*.qvz"],
              ["qvz: %s: %d -> %d bytes -> back\\%s\n"
               % (c, len(t.read(cp + "/" + c)), len(t.read(cp + "/" + n)), n)
               for n, c in zip(order, qvzs)], "err")
        for n in names:
            if t.read(cp + "/back/" + n) != t.read(cp + "/" + n):
                raise Failure("%s: back/%s differs from %s" % (cp, n, n))


# -------------------------------------------------------- testing, listing

def broken_containers(t):
    good_stream = lit_stream(b"hello")
    rows = [
        # name, content, what -t says
        ("short.qvz", b"QVZ\x02txt", "not a container: shorter than its header"),
        ("magic.qvz", container(b"hello", magic=b"QVZ\x03"), "not a container: wrong magic"),
        ("size.qvz", container(b"hello", unpacked=MAX + 1),
         "not a container: a size above 1073741824 bytes"),
        ("zero.qvz", container(b"hello", packed=0), "a size of 0 in the header"),
        ("ref.qvz", container(b"abcd", stream=bytes([0x02, 0, 0, 0])),
         "the stream refers before the start of the output"),
        ("cut.qvz", container(b"hello", stream=good_stream[:-1]),
         "the stream is cut short, corrupt, or does not match the size"),
        ("n" * 64 + ".qvz", container(b"hello"),
         "base name of 64 bytes or more: the unpacker refuses it"),
    ]
    for name, data, _ in rows:
        t.write(name, data)
    return rows


@case
def qvz_test_reports_each_container(t):
    t.write("good.txt", sample_text(3000))
    expect(t, ["good.txt"], changes={"good.qvz": ANY})
    rows = broken_containers(t)
    # A good container says nothing, unless -v (and -q wins over -v).
    expect(t, ["-t", "good.qvz"])
    expect(t, ["-tv", "good.qvz"], out="good.qvz: OK\n")
    expect(t, ["-tvq", "good.qvz"])
    names = [n for n, _, _ in rows]
    err = "".join("qvz: %s: %s\n" % (n, why) for n, _, why in rows)
    expect(t, ["-tv"] + names + ["good.qvz", "none.qvz"], rc=1, out="good.qvz: OK\n",
           err=err + "qvz: none.qvz: No such file or directory\n")
    expect(t, ["-tq"] + names, rc=1, err=err)   # errors are never silenced
    # The format has no checksum: a changed literal byte still decodes, to
    # other bytes, and -t cannot tell.
    flipped = bytearray(container(b"hello"))
    flipped[flipped.index(b"hello") + 4] ^= 1
    t.write("flip.qvz", bytes(flipped))
    expect(t, ["-tv", "flip.qvz"], out="flip.qvz: OK\n")
    got, code, _ = qvz(t, ["-dc", "flip.qvz"])
    if (got, code) != (b"helln", 0):
        raise Failure("flip.qvz decodes to %r" % got)
    # What -t passes, the unpacker restores; what it fails, the unpacker fails.
    os.remove(t.path("good.txt"))
    unpack(t, "good.qvz")
    if t.read("good.txt") != sample_text(3000):
        raise Failure("good.txt not restored")
    for n in names[:-1]:
        out, code, _ = t.run([n])
        if b"Failure > " not in out:
            raise Failure("unqvz restored %s, which -t failed: %r" % (n, out))


@case
def qvz_list_shows_the_header(t):
    t.write("a.txt", sample_text(100000))
    expect(t, ["a.txt"], changes={"a.qvz": ANY})
    size = os.path.getsize(t.path("a.qvz"))
    t.write("b.qvz", container(b"hello", ext=b"t*t"))   # restored as .dec
    t.write("m.qvz", container(b"hello", magic=b"QVZ\x03"))
    # Every column lines up with its head, "(dec)" too; several FILEs end
    # with the totals of those listed. Each row names the file the
    # container restores to.
    row = "%-5s %12s %12s %7s  %s\n"
    head = row % ("ext", "packed", "unpacked", "ratio", "name -> restored")
    b_size = 16 + len(lit_stream(b"hello"))
    ratio_a = "%.1f%%" % (100.0 * size / 100000)
    row_a = row % ("txt", size, 100000, ratio_a, "a.qvz -> a.txt")
    row_b = row % ("(dec)", b_size, 5, "%.1f%%" % (100.0 * b_size / 5), "b.qvz -> b.dec")
    total = size + b_size
    totals = row % ("", total, 100005, "%.1f%%" % (100.0 * total / 100005), "(totals)")
    expect(t, ["-l", "a.qvz", "b.qvz"], out=head + row_a + row_b + totals)
    expect(t, ["-l", "b.qvz"], out=head + row_b)
    # A file that is no container lists nothing, not even the head.
    expect(t, ["-l", "m.qvz"], rc=1, err="qvz: m.qvz: not a container: wrong magic\n")
    expect(t, ["-l", "m.qvz", "a.qvz"], rc=1, out=head + row_a + row % (
        "", size, 100000, ratio_a, "(totals)"), err="qvz: m.qvz: not a container: wrong magic\n")
    # The header against the file: one cut short is marked and fails, one
    # with more after its stream is marked; from a pipe too.
    whole = t.read("a.qvz")
    t.write("cut.qvz", whole[:100])
    t.write("ab.qvz", whole + t.read("b.qvz"))
    long_a = row % ("txt", size, 100000, ratio_a,
                    "ab.qvz -> ab.txt (long: %d bytes)" % (size + b_size))
    expect(t, ["-l", "cut.qvz", "ab.qvz"],  rc=1, out=head + row % (
        "txt", size, 100000, ratio_a, "cut.qvz -> cut.txt (short: 100 bytes)") + long_a
        + row % ("", 2 * size, 200000, ratio_a, "(totals)"),
        err="qvz: cut.qvz: the file has 100 bytes, fewer than the %d its header gives\n" % size)
    out, code, err = qvz_stdin(t, ["-l", "-"], whole[:100])
    want = head + row % ("txt", size, 100000, ratio_a, "(stdin) (short: 100 bytes)")
    if (out, code) != (text(t, want), 1) or b"fewer than" not in err:
        raise Failure("qvz -l - < cut.qvz: %d %r %r" % (code, out, err))


# ----------------------------------------------------- promises under attack

def start_packing(t, args, big=24 << 20):
    """Starts qvz on a file big enough that it is still encoding once its
    temporary file exists; returns the process then."""
    if not os.path.exists(t.path("big.txt")):
        t.write("big.txt", sample_text(big))
    p = subprocess.Popen(t.plat.runner + [t.tools.qvz] + args, cwd=t.root,
                         env=dict(os.environ, **t.plat.env), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return p, wait_for_temp_file(t, p, "packing")


@case
@plain
def qvz_never_replaces_a_container_that_appears_while_it_packs(t):
    # The name was free when qvz looked; a file made there one moment later
    # is not replaced without -f.
    p, _ = start_packing(t, ["-9", "big.txt"])
    t.write("big.qvz", b"made while qvz was packing")
    _, err = p.communicate(timeout=120)
    want = text(t, "qvz: big.txt: big.qvz already exists; use -f to replace it\n")
    if p.returncode != 1 or err != want:
        raise Failure("exit %d %r, want 1 %r" % (p.returncode, err, want))
    if t.read("big.qvz") != b"made while qvz was packing":
        raise Failure("big.qvz was replaced")
    if sorted(os.listdir(t.root)) != ["big.qvz", "big.txt"]:
        raise Failure("files left: %r" % os.listdir(t.root))


@case
def qvz_refuses_a_restored_name_the_unpacker_cannot_create(t):
    # .x with -e . would be .qvz, restored as "..": refused, nothing made.
    # A container that says so anyway fails -t as it fails the unpacker.
    t.write(".x", b"x\n")
    expect(t, ["-e", ".", ".x"], rc=1,
           err="qvz: .x: the unpacker would restore it as '..', a name it cannot create; "
               "use -o NAME or -e EXT\n")
    t.write("sub/.qvz", container(b"x\n", ext=b"."))
    expect(t, ["-t", "sub/.qvz"], rc=1,
           err="qvz: sub/.qvz: the unpacker cannot create the restored name '..'\n")
    out, code, _ = t.run([".qvz"], cwd="sub")
    if code != 0 or not out.endswith(t.plat.fail(".qvz")):
        raise Failure("unqvz restored .qvz: %r" % out)


@case
def qvz_results_on_standard_output_are_checked(t):
    t.write("a.txt", sample_text(5000))
    expect(t, ["a.txt"], changes={"a.qvz": ANY})
    # The reason the failed write gives, on Windows as on POSIX.
    full = "qvz: write error on standard output: No space left on device\n"
    for args in (["-tv", "a.qvz"], ["-l", "a.qvz"], ["-h"], ["-V"]):
        with open("/dev/full", "wb") as f:
            _, code, err = qvz(t, args, stdout=f)
        if code != 1 or err != text(t, full):
            raise Failure("qvz %r >/dev/full: %d %r" % (args, code, err))
    if t.plat.name == "posix":
        # a closed standard output
        p = subprocess.run(t.plat.runner + [t.tools.qvz, "-l", "a.qvz"], cwd=t.root,
                           stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           close_fds=True, preexec_fn=lambda: os.close(1), timeout=60)
        if p.returncode != 1 or p.stderr != b"qvz: write error on standard output: " \
                                             b"Bad file descriptor\n":
            raise Failure("qvz -l >&-: %d %r" % (p.returncode, p.stderr))


@case
@only("posix")
@plain
def qvz_container_and_its_temporary_file_keep_the_input_permissions(t):
    t.write("big.txt", sample_text(24 << 20))
    os.chmod(t.path("big.txt"), 0o600)
    p, tmp = start_packing(t, ["-9", "big.txt"])
    mode_while = stat.S_IMODE(os.stat(tmp).st_mode)
    p.communicate(timeout=120)
    mode = stat.S_IMODE(os.stat(t.path("big.qvz")).st_mode)
    if p.returncode != 0 or mode_while != 0o600 or mode != 0o600:
        raise Failure("exit %d, temporary file %o, container %o"
                      % (p.returncode, mode_while, mode))
    # The umask takes nothing away: 0644 stays 0644 under umask 077.
    t.write("b.txt", b"readable")
    os.chmod(t.path("b.txt"), 0o644)
    r = subprocess.run(t.plat.runner + [t.tools.qvz, "b.txt"], cwd=t.root,
                       preexec_fn=lambda: os.umask(0o077), timeout=60)
    if r.returncode != 0 or stat.S_IMODE(os.stat(t.path("b.qvz")).st_mode) != 0o644:
        raise Failure("under umask 077: %d" % r.returncode)


@case
@only("posix")
def qvz_refuses_a_file_rewritten_while_it_is_read(t):
    # A writer rewrites 64 MiB in place, all A then all B, over and over:
    # every run either refuses the file or packs one whole version of it.
    n = 64 << 20
    t.write("ab.txt", b"A" * n)
    stop = threading.Event()

    def rewrite():
        with open(t.path("ab.txt"), "r+b") as f:
            k = 0
            while not stop.is_set():
                f.seek(0)
                f.write((b"B" if k % 2 else b"A") * n)
                f.flush()
                k += 1
    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        for k in range(6):
            _, code, err = qvz(t, ["-1", "-f", "ab.txt"])
            if code == 0:
                back = container_data(t, "ab.qvz")
                if back not in (b"A" * n, b"B" * n):
                    raise Failure("packed a torn mix: %d stretches" % stretches(back))
            elif err != text(t, "qvz: ab.txt: file changed as it was read; nothing "
                                "written\n"):
                raise Failure("run %d: %d %r" % (k, code, err))
    finally:
        stop.set()
        writer.join()


def container_data(t, name):
    """What the unpacker restores from container name, by the unpacker."""
    t.mkdir("restore")
    shutil.copy(t.path(name), t.path("restore/" + name))
    unpack(t, name, cwd="restore")
    out = [n for n in os.listdir(t.path("restore")) if n != name]
    data = t.read("restore/" + out[0])
    shutil.rmtree(t.path("restore"))
    return data


def stretches(data):
    return 1 + sum(1 for k in range(1, len(data)) if data[k] != data[k - 1])


@case
@only("posix")
def qvz_will_not_write_its_container_over_its_input(t):
    t.write("a.txt", sample_text(5000))
    before = t.snapshot()
    fd = os.open(t.path("a.txt"), os.O_RDWR)
    try:
        _, code, err = qvz(t, ["-c", "a.txt"], stdout=fd)
    finally:
        os.close(fd)
    if code != 1 or err != b"qvz: a.txt: standard output is FILE itself\n":
        raise Failure("qvz -c a.txt 1<>a.txt: %d %r" % (code, err))
    t.check_tree(before, ["-c", "a.txt"])


@case
@only("posix")
def qvz_stdout_closed_by_its_reader(t):
    # qvz -c big | head -c 10: death by SIGPIPE, or with SIGPIPE ignored exit
    # 1 with the reason; never 0, and nothing left on disk.
    t.write("big.txt", sample_text(8 << 20))
    before = t.snapshot()
    for ignore in (False, True):
        def pre():
            if ignore:
                signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        r, w = os.pipe()
        p = subprocess.Popen(t.plat.runner + [t.tools.qvz, "-1", "-c", "big.txt"], cwd=t.root,
                             stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.PIPE,
                             preexec_fn=pre)
        os.close(w)
        os.read(r, 10)
        os.close(r)
        _, err = p.communicate(timeout=60)
        if ignore and (p.returncode != 1 or
                       err != b"qvz: big.txt: write error on standard output: Broken pipe\n"):
            raise Failure("SIGPIPE ignored: %d %r" % (p.returncode, err))
        if not ignore and p.returncode != -signal.SIGPIPE:
            raise Failure("SIGPIPE: %d %r" % (p.returncode, err))
    t.check_tree(before, ["-c", "big.txt"])


@case
@only("posix")
def qvz_looks_at_the_type_before_it_opens(t):
    # A writer waiting in its open() of the FIFO would be let through.
    os.mkfifo(t.path("p.txt"))
    done = []
    writer = threading.Thread(target=lambda: done.append(os.open(t.path("p.txt"),
                                                                 os.O_WRONLY)))
    writer.start()
    try:
        expect(t, ["p.txt"], rc=1, err="qvz: p.txt: not a regular file\n")
        time.sleep(0.05)
        opened = bool(done)
    finally:
        fd = os.open(t.path("p.txt"), os.O_RDONLY | os.O_NONBLOCK)
        writer.join()
        os.close(fd)
        for w in done:
            os.close(w)
    if opened:
        raise Failure("qvz opened the FIFO")


# ------------------------------------------------------------------- qvz -d

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "samples")


def qvz_pipe(t, first, second, data=None):
    """qvz FIRST | qvz SECOND: the second's stdout, and both exit codes."""
    run = t.plat.runner + [t.tools.qvz]
    env = dict(os.environ, **t.plat.env)
    a = subprocess.Popen(run + first, cwd=t.root, env=env, stdout=subprocess.PIPE,
                         stdin=subprocess.PIPE if data is not None else subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    b = subprocess.Popen(run + second, cwd=t.root, env=env, stdin=a.stdout,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    a.stdout.close()
    if data is not None:
        a.stdin.write(data)
        a.stdin.close()
    out, err_b = b.communicate(timeout=120)
    err_a = a.stderr.read()
    a.wait(timeout=120)
    if err_a or err_b:
        raise Failure("qvz %r | qvz %r: %r %r" % (first, second, err_a, err_b))
    return out, a.returncode, b.returncode


@case
def qvz_tells_the_bytes_after_the_stream(t):
    # cat a.qvz b.qvz > ab.qvz: -d and -t give a.qvz's bytes, as the
    # unpacker does, and warn of the rest with its count (exit 2, quiet
    # too); zeros after it, as padding, are nothing to tell.
    a = sample_text(30000)
    t.write("a.txt", a)
    t.write("b.txt", b"the second file\n")
    expect(t, ["a.txt", "b.txt"], changes={"a.qvz": ANY, "b.qvz": ANY})
    b_size = os.path.getsize(t.path("b.qvz"))
    t.write("ab.qvz", t.read("a.qvz") + t.read("b.qvz"))
    t.write("z.qvz", t.read("a.qvz") + bytes(5000))
    warn = "qvz: %s: warning: %d bytes after the end of the stream, ignored\n"
    expect(t, ["-d", "ab.qvz"], rc=2, err=warn % ("ab.qvz", b_size), changes={"ab.txt": a})
    expect(t, ["-tv", "ab.qvz"], rc=2, out="ab.qvz: OK\n", err=warn % ("ab.qvz", b_size))
    expect(t, ["-tq", "ab.qvz"], rc=2)
    expect(t, ["-t", "z.qvz"])
    out, code, err = qvz_stdin(t, ["-dc"], t.read("ab.qvz"))
    if (out, code, err) != (a, 2, text(t, warn % ("(stdin)", b_size))):
        raise Failure("qvz -dc < ab.qvz: %d %r" % (code, err))
    # The unpacker itself is as it was: the stream, and no word of the rest.
    os.remove(t.path("ab.txt"))
    unpack(t, "ab.qvz")
    if t.read("ab.txt") != a:
        raise Failure("unqvz ab.qvz gave other bytes")


@case
@only("posix")
def qvz_keeps_owner_and_group_where_permitted(t):
    # Root packs another user's file: the container is that user's, as
    # gzip gives it, and so is what -d restores from it.
    if os.geteuid() != 0:
        raise Skip("only root gives a file to another user")
    t.write("f.txt", sample_text(20000))
    os.chown(t.path("f.txt"), 65534, 65534)
    expect(t, ["f.txt"], changes={"f.qvz": ANY})
    os.remove(t.path("f.txt"))
    expect(t, ["-d", "f.qvz"], changes={"f.txt": sample_text(20000)})
    for n in ("f.qvz", "f.txt"):
        st = os.stat(t.path(n))
        if (st.st_uid, st.st_gid) != (65534, 65534):
            raise Failure("%s belongs to %d:%d" % (n, st.st_uid, st.st_gid))


@case
def qvz_output_dir_takes_every_output(t):
    # --output-dir DIR (-O): containers and decoded files go there by their
    # own names, with the refusals and the one-name-one-file rule of a
    # directory of their own; the collision hint names what resolves it.
    sep = t.plat.sep
    t.write("d1/foo.h", b"one\n")
    t.write("d1/foo.tcc", b"tcc\n")
    t.write("d2/foo.h", b"two\n")
    t.mkdir("out")
    t.mkdir("back")
    names = ["d1" + sep + "foo.h", "d1" + sep + "foo.tcc", "d2" + sep + "foo.h"]
    claimed = ("qvz: %s: out" + sep + "foo.qvz is the container of " + names[0] +
               ", given before it; pack it on its own with --output-dir DIR\n")
    expect(t, ["-O", "out"] + names, rc=1, err=claimed % names[1] + claimed % names[2],
           changes={"out/foo.qvz": ANY})
    t.mkdir("other")
    expect(t, ["--output-dir=other" + sep, names[2]], changes={"other/foo.qvz": ANY})
    expect(t, ["--output-dir", "out", names[0]], rc=1,
           err="qvz: %s: out%sfoo.qvz already exists; use -f to replace it\n" % (names[0], sep))
    expect(t, ["-d", "--output-dir", "back", "out" + sep + "foo.qvz", "other" + sep + "foo.qvz"],
           rc=1, changes={"back/foo.h": b"one\n"},
           err="qvz: other%sfoo.qvz: back%sfoo.h is the output of out%sfoo.qvz, given before "
               "it; decode it on its own with -o NAME\n" % (sep, sep, sep))
    # -r into one directory: each tree's files by their names alone.
    t.mkdir("flat")
    expect(t, ["-r", "-O", "flat", "d1", "d2"], rc=2, changes={"flat/foo.qvz": ANY},
           err="qvz: %s: not packed: flat%sfoo.qvz is the container of %s, which comes first\n"
               "qvz: %s: not packed: flat%sfoo.qvz is the container of %s, which comes first\n"
               "qvz: 2 of 3 files not packed, as named above; the others are packed\n"
               % (names[1], sep, names[0], names[2], sep, names[0]))
    expect(t, ["-O", "missing", names[0]], rc=1,
           err="qvz: %s: cannot create a temporary file beside missing%sfoo.qvz: No such file "
               "or directory\n" % (names[0], sep))
    expect(t, ["-O", "out", "-c", names[0]], rc=1,
           err="qvz: cannot combine --output-dir and -o, -c, -t or -l\nTry 'qvz --help' for "
               "more information.\n")


@case
def qvz_rm_removes_only_what_is_in_place(t):
    # qvz --rm f && qvz -d --rm f.qvz: each input goes once its output is
    # committed (the container read back against FILE first), and never
    # after a failure or a warning, nor standard input.
    data = sample_text(50000)
    t.write("f.txt", data)
    t.write("noext", b"no extension\n")
    t.write("f2.txt", b"")
    expect(t, ["--rm", "f.txt", "noext", "f2.txt"], rc=1,
           err="qvz: noext: warning: no extension: the unpacker will restore it as noext.dec "
               "(use -e EXT)\n"
               "qvz: f2.txt: empty file: the unpacker cannot restore 0 bytes\n",
           changes={"f.qvz": ANY, "f.txt": None, "noext.qvz": ANY})
    expect(t, ["-d", "--rm", "f.qvz"], changes={"f.qvz": None, "f.txt": data})
    # A later -k keeps; a container with bytes after its stream is kept.
    expect(t, ["--rm", "-k", "f.txt"], changes={"f.qvz": ANY})
    t.write("ab.qvz", t.read("f.qvz") + b"more")
    expect(t, ["-d", "--rm", "ab.qvz"], rc=2, changes={"ab.txt": data},
           err="qvz: ab.qvz: warning: 4 bytes after the end of the stream, ignored\n")
    out, code, err = qvz_stdin(t, ["--rm", "-o", "in.qvz", "-"], data)
    back, _, _ = qvz(t, ["-dc", "in.qvz"])
    if (code, err, back) != (0, b"", data):
        raise Failure("qvz --rm -o in.qvz - < f.txt: %d %r" % (code, err))
    expect(t, ["--rm", "-c", "f.txt"], rc=1,
           err="qvz: cannot combine --rm and -c, -t or -l\nTry 'qvz --help' for more "
               "information.\n")


@case
def qvz_decompress_gives_what_the_unpacker_gives(t):
    # Every sample: qvz -dc gives the unpacker's output byte for byte, and
    # that output goes round qvz -c | qvz -dc unchanged.
    samples = sorted(n for n in os.listdir(SAMPLES) if n.endswith(".qvz"))
    for n in samples:
        shutil.copy(os.path.join(SAMPLES, n), t.path(n))
    t.mkdir("by_unqvz")
    out, code, _ = t.run(["../*.qvz"], cwd="by_unqvz")
    for n in samples:
        restored = [m for m in os.listdir(t.path("by_unqvz")) if m.startswith(n[:-4] + ".")]
        got, code, err = qvz(t, ["-dc", n])
        if not restored:     # the unpacker failed: so must qvz -d, naming why
            if code != 1 or not err.startswith(text(t, "qvz: %s: the stream" % n)):
                raise Failure("qvz -dc %s: %d %r" % (n, code, err))
            continue
        data = t.read("by_unqvz/" + restored[0])
        if code != 0 or err or got != data:
            raise Failure("qvz -dc %s differs from the unpacker's %s" % (n, restored[0]))
        t.write("r_" + restored[0], data)
        back, c1, c2 = qvz_pipe(t, ["-c", "r_" + restored[0]], ["-dc"])
        if (c1, c2, back) != (0, 0, data):
            raise Failure("qvz -c %s | qvz -dc: %d %d" % (restored[0], c1, c2))


@case
def qvz_decompress_writes_beside_the_container(t):
    data = sample_text(300000)
    t.write("sub/a.txt", data)
    expect(t, ["sub/a.txt"], changes={"sub/a.qvz": ANY})
    os.remove(t.path("sub/a.txt"))
    packed = t.read("sub/a.qvz")
    expect(t, ["-d", "sub/a.qvz"], changes={"sub/a.txt": data})
    # kept, never replaced without -f, replaced with it; -o elsewhere
    expect(t, ["-dk", "sub/a.qvz"], rc=1,
           err="qvz: sub/a.qvz: sub/a.txt already exists; use -f to replace it\n")
    t.write("sub/a.txt", b"old")
    expect(t, ["-df", "sub/a.qvz"], changes={"sub/a.txt": data})
    expect(t, ["-d", "-o", "x.out", "sub/a.qvz"], changes={"x.out": data})
    expect(t, ["-dv", "-o", "y.out", "sub/a.qvz"], changes={"y.out": data},
           err="qvz: sub/a.qvz: %d -> %d bytes -> y.out\n" % (len(packed), len(data)))
    # standard input to standard output, given as nothing or as "-"
    for args in (["-d"], ["-d", "-"]):
        p = subprocess.run(t.plat.runner + [t.tools.qvz] + args, cwd=t.root, input=packed,
                           env=dict(os.environ, **t.plat.env), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
        if p.returncode != 0 or p.stderr or p.stdout != data:
            raise Failure("qvz %r < a.qvz: %d %r" % (args, p.returncode, p.stderr))
    expect(t, ["-dtv", "sub/a.qvz"], out="sub/a.qvz: OK\n")


@case
def qvz_decompress_names_each_reason_and_leaves_nothing(t):
    rows = [(n, d, why) for n, d, why in broken_containers(t)]
    rows.append(("hugehead.qvz", container(b"hello", unpacked=MAX),
                 "the stream is cut short, corrupt, or does not match the size"))
    t.write("hugehead.qvz", rows[-1][1])
    t.write(".qvz", container(b"x\n", ext=b"."))
    for name, _, why in rows:
        if name.startswith("n" * 64):
            why += "; use -o NAME"
        expect(t, ["-d", name], rc=1, err="qvz: %s: %s\n" % (name, why))
    expect(t, ["-d", ".qvz"], rc=1,
           err="qvz: .qvz: the unpacker would restore it as '..', a name it cannot create; "
               "use -o NAME\n")
    # A header of 1 GiB for a few bytes decodes what is there, at once.
    t.write("big.qvz", container(b"small", packed=MAX))
    expect(t, ["-d", "big.qvz"], changes={"big.txt": b"small"})


# ------------------------------------------------------------------ threads

SEG = 2 << 20   # the encoder's segment


@case
def qvz_stream_is_the_same_for_every_thread_count(t):
    # Inputs across several segment boundaries: a run of one byte over two
    # of them, an exact multiple of the segment, one byte past it.
    rows = [
        ("mix.txt", sample_text(3 * SEG + 12345) + noise(SEG // 3), ["-1", "-6"]),
        ("run.dat", sample_text(SEG - 1000) + b"\0" * (2 * SEG + 5000) + noise(4000),
         ["-6", "-9"]),
        ("even.dat", (sample_text(SEG) + noise(SEG))[:2 * SEG], ["-6"]),
        ("odd.dat", (sample_text(SEG) + noise(SEG) + b"x")[:2 * SEG + 1], ["-2"]),
    ]
    for name, data, levels in rows:
        t.write(name, data)
        for level in levels:
            streams = set()
            for n in ("1", "2", "3", "7", "16"):
                out, code, err = qvz(t, [level, "-T", n, "-c", name])
                if code != 0 or err:
                    raise Failure("qvz %s -T %s -c %s: %d %r" % (level, n, name, code, err))
                streams.add(out)
            if len(streams) != 1:
                raise Failure("%s at %s: %d different streams" % (name, level, len(streams)))
            t.write("x.qvz", streams.pop())
            back, code, _ = qvz(t, ["-dc", "x.qvz"])
            if code != 0 or back != data:
                raise Failure("%s at %s does not decode to the input" % (name, level))


@case
@only("posix")
def qvz_threads_cap_decoding_too(t):
    # -T caps -d as it caps packing: -T1 decodes a container large enough
    # for every core on the one thread, with no writer beside it. Counted in
    # /proc once the first bytes are out, by when every thread the decoding
    # starts has been started, while qvz waits on the full pipe.
    data = sample_text(20 << 20)
    t.write("big.txt", data)
    expect(t, ["-1", "big.txt"], changes={"big.qvz": ANY})
    for args, one in ((["-T1"], True), (["-T", "0"], False)):
        p = subprocess.Popen(t.plat.runner + [t.tools.qvz] + args + ["-dc", "big.qvz"],
                             cwd=t.root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        try:
            select.select([p.stdout], [], [], 60)
            tasks = len(os.listdir("/proc/%d/task" % p.pid))
        finally:
            out, err = p.communicate(timeout=120)
        if (p.returncode, err, out == data) != (0, b"", True):
            raise Failure("qvz %r -dc big.qvz: %d %r" % (args, p.returncode, err))
        if (tasks == 1) != one:
            raise Failure("qvz %r -dc big.qvz ran on %d threads" % (args, tasks))


@case
def qvz_many_files_on_many_threads_report_as_one_thread(t):
    # Packable files of all sizes between refusals of every kind: stderr,
    # exit status and files as with one thread.
    def fill(root):
        for k in range(40):
            kind = k % 8
            if kind == 0:
                t.write(root + "/f%02d.txt" % k, sample_text(1000 + k * 70000))
            elif kind == 1:
                t.write(root + "/f%02d.bin" % k, noise(3 * SEG + k, k))
            elif kind == 2:
                t.write(root + "/f%02d.txt" % k, b"")                      # empty
            elif kind == 3:
                t.write(root + "/f%02d" % k, b"no extension %d" % k)       # warning
            elif kind == 4:
                t.write(root + "/f%02d.jpeg" % k, noise(100, k))            # extension
            elif kind == 5:
                t.write(root + "/f%02d.txt" % k, sample_text(50 + k))
                t.write(root + "/f%02d.qvz" % k, b"an existing container")  # exists
            elif kind == 6:
                t.mkdir(root + "/f%02d.txt" % k)                            # directory
            else:
                t.write(root + "/f%02d.dat" % k, periodic(SEG + 3, 7))
    results = {}
    for threads in ("1", "8"):
        root = "t" + threads
        fill(root)
        names = sorted(os.listdir(t.path(root))) + ["missing.txt"]
        out, code, err = qvz(t, ["-v", "-T", threads] + names, cwd=root)
        tree = {k[len(root) + 1:]: v for k, v in t.snapshot().items()
                if k.startswith(root + os.sep)}
        results[threads] = (out, code, err, tree)
    if results["1"] != results["8"]:
        a, b = results["1"], results["8"]
        raise Failure("-T 8 differs from -T 1: exit %d/%d, stderr equal %s, files equal %s"
                      % (a[1], b[1], a[2] == b[2], a[3] == b[3]))
    if results["1"][1] != 1:
        raise Failure("exit %d, want 1" % results["1"][1])


@case
def qvz_interrupt_with_several_files_in_flight(t):
    # Four large files at -9 on four threads, each with its temporary
    # file; an interrupt leaves none behind.
    names = []
    for k in range(4):
        names.append("big%d.txt" % k)
        t.write(names[-1], sample_text((6 << 20) + k))
    before = t.snapshot()
    p = subprocess.Popen(t.plat.runner + [t.tools.qvz, "-9", "-T", "4"] + names, cwd=t.root,
                         env=dict(os.environ, **t.plat.env), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_for_temp_file(t, p, "packing")
    time.sleep(0.2)
    p.send_signal(signal.SIGINT)
    p.communicate(timeout=120)
    after = t.snapshot()
    left = sorted(set(after) - set(before))
    if any(not n.endswith(".qvz") for n in left):
        raise Failure("left behind: %r" % left)
