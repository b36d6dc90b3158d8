"""The fault table: what a fault does to each tool, end to end.

Registered with e2e_lib's @case. Each row checks the exact messages, the exit
status and the files afterwards. CI runs as root, so faults that permissions
would give an ordinary user come from the kernel instead: a full file
system is a small tmpfs, a directory that cannot be written is a read-only
bind mount, both in a mount namespace of the case's own (unshare -m) that
ends with it. Rows already covered by other cases are listed in docs/testing.md's
fault table under their names.
"""

import os
import resource
import shutil
import signal
import stat
import subprocess

from e2e_lib import (MAX, Failure, Skip, case, container, lit_stream, noise, only, plain, qvz,
                     sample_text, text, wait_for_temp_file)
from qvzlz import Stream

MIB = 1 << 20


def hello_stream():
    # run of 5 bytes "hello", a skip over nothing, the end mark
    return lit_stream(b"hello")


# ------------------------------------------------------------- the unpacker

@case
def fault_header_sizes_at_every_limit(t):
    s = hello_stream()
    p = t.plat
    rows = [
        # name, packed_size, unpacked_size, what the tool prints, output
        ("p0.bin", 0, 5, p.msg(-503, "decode_qvz"), None),
        ("p1.bin", 1, 5, p.msg(-505, "dec_qvzlz"), None),      # one byte of the stream
        ("p2.bin", MAX, 5, None, b"hello"),                   # the file holds less
        ("p3.bin", MAX + 1, 5, p.msg(-202, "p3.bin"), None),
        ("p4.bin", 0xFFFFFFFF, 5, p.msg(-202, "p4.bin"), None),
        ("u0.bin", len(s), 0, p.msg(-503, "decode_qvz"), None),
        ("u1.bin", len(s), 1, p.msg(-505, "dec_qvzlz"), None),
        ("u2.bin", len(s), MAX, p.msg(-505, "dec_qvzlz"), None),
        ("u3.bin", len(s), MAX + 1, p.msg(-202, "u3.bin"), None),
        ("u4.bin", len(s), 0xFFFFFFFF, p.msg(-202, "u4.bin"), None),
    ]
    out = b""
    changes = {}
    for name, packed, unpacked, msg, result in rows:
        t.write(name, container(b"hello", stream=s, packed=packed, unpacked=unpacked))
        if result is None:
            out += msg + p.fail(name)
        else:
            out += p.ok(name)
            changes[name[:-4] + ".txt"] = result
    t.expect(["??.bin"], out, changes=changes)


@case
def fault_files_shorter_than_the_header(t):
    whole = container(b"hello", stream=hello_stream())
    p = t.plat
    out = b""
    for n in range(16):
        name = "s%02d.bin" % n
        t.write(name, whole[:n])
        out += p.msg(-202, name) + p.fail(name)
    t.expect(["s*.bin"], out)


@case
def fault_stream_cut_at_every_byte(t):
    # A container with back-references as well as literals, then every
    # prefix of it from the header on: each fails as the data runs out.
    data = sample_text(600)
    t.write("raw", data)
    subprocess.run(t.plat.runner + [t.tools.mkqvz, "txt", t.path("raw"), t.path("whole")],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(t.path("whole"), "rb") as f:
        whole = f.read()
    os.remove(t.path("raw"))
    os.remove(t.path("whole"))
    p = t.plat
    out = b""
    for n in range(16, len(whole) + 1):
        name = "c%04d.bin" % n
        t.write(name, whole[:n])
        if n < len(whole):
            out += p.msg(-505, "dec_qvzlz") + p.fail(name)
        else:
            out += p.ok(name)
    t.expect(["c*.bin"], out, changes={"c%04d.txt" % len(whole): data})


def address_space(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return apply


@case
@only("posix")
@plain
def fault_memory_does_not_grow_with_the_container(t):
    # Under a 256 MiB address space a container of 1 GiB decodes: the input
    # is read and the output written in pieces. A header that declares 1 GiB
    # of stream for a few bytes decodes what the file holds; one that
    # declares 1 GiB of output for a stream of 5 bytes fails as the stream
    # runs out; a size of 0 is still -503.
    t.write("a.bin", container(b"x", packed=MAX))
    t.write("b.bin", container(b"hello", stream=hello_stream(), unpacked=MAX))
    t.write("c.bin", big_zero_container(MAX))
    t.write("d.bin", container(b"x", packed=0))
    p = t.plat
    out, code, err = t.run(["?.bin"], preexec=address_space(256 * MIB))
    want = (p.banner() + p.ok("a.bin")
            + p.msg(-505, "dec_qvzlz") + p.fail("b.bin")
            + p.ok("c.bin")
            + p.msg(-503, "decode_qvz") + p.fail("d.bin"))
    if out != want or code != 0 or err:
        raise Failure("under 256 MiB: %d %r %r" % (code, out, err))
    # c.txt is 1 GiB of zeros, read in pieces; no temporary file is left.
    zero = bytes(16 * MIB)
    with open(t.path("c.txt"), "rb") as f:
        for _ in range(MAX // len(zero)):
            if f.read(len(zero)) != zero:
                raise Failure("c.txt is not 1 GiB of zeros")
        if f.read(1):
            raise Failure("c.txt is longer than 1 GiB")
    os.remove(t.path("c.txt"))
    names = sorted(os.listdir(t.root))
    if names != ["a.bin", "a.txt", "b.bin", "c.bin", "d.bin"] or t.read("a.txt") != b"x":
        raise Failure("files after the run: %r" % names)


def big_zero_container(unpacked):
    """A container of unpacked zero bytes from few stream bytes: a literal,
    then groups of four back-references of 35 bytes at distance 1."""
    whole, rest = divmod(unpacked - 1, 4 * 35)
    head = Stream().lit(0).skip()           # a literal 00, a skip over nothing
    four = Stream()
    for _ in range(4):
        four.ref(1, 35)
    tail = Stream()
    while rest >= 4:
        n = min(rest, 35)
        if rest - n in (1, 2, 3):           # keep every reference at least 4
            n = rest - 4
        tail.ref(1, n)
        rest -= n
    for _ in range(rest):
        tail.lit(0)
    stream = head.groups() + four.groups() * whole + tail.end()
    assert head.out + four.out * whole + tail.out == unpacked
    return container(b"", stream=stream, unpacked=unpacked)


@case
@only("posix")
def fault_disk_full_keeps_the_old_output_and_the_next_entry_goes_on(t):
    # In a 64 KiB file system: a.bin's 200 KB output cannot be written, so
    # a.txt keeps its old bytes and nothing partial is left; the space goes
    # back, and b.bin is restored. s.txt is a container whose output name
    # is its own: it survives the failed write byte for byte.
    big = big_zero_container(200000)
    t.write("a.bin", big)
    t.write("b.bin", container(b"next"))
    t.mkdir("small")
    in_mount_namespace(t, """
        mount -t tmpfs -o size=64k tmpfs small
        cd small
        printf OLD > a.txt
        cp ../a.bin s.txt
        set +e
        $UNQVZ '../?.bin' > ../bins.out; echo $? > ../bins.rc
        $UNQVZ s.txt > ../self.out; echo $? > ../self.rc
        ls -A > ../listing
        cat a.txt > ../a.after; cat b.txt > ../b.after; cat s.txt > ../s.after
    """)
    p = t.plat
    want = {
        "bins.out": p.banner() + p.msg(-602, "decode_qvz") + p.fail("a.bin") + p.ok("b.bin"),
        "bins.rc": b"0\n",
        "self.out": p.banner() + p.msg(-602, "decode_qvz") + p.fail("s.txt"),
        "self.rc": b"0\n",
        "listing": b"a.txt\nb.txt\ns.txt\n",
        "a.after": b"OLD",
        "b.after": b"next",
        "s.after": big,
    }
    for name, data in want.items():
        if t.read(name) != data:
            raise Failure("%s: %r, want %r" % (name, t.read(name)[:200], data[:200]))


def file_size_limit(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


@case
@only("posix")
def fault_file_size_limit_fails_one_entry_and_the_run_goes_on(t):
    # A write past the limit fails (EFBIG) instead of ending the process:
    # -602 for that entry, no partial file, the next one restored, and every
    # line of stdout there.
    t.write("a.bin", container(noise(300000)))
    t.write("b.bin", container(b"small enough"))
    p = t.plat
    t.expect(["?.bin"], p.msg(-602, "decode_qvz") + p.fail("a.bin") + p.ok("b.bin"),
             changes={"b.txt": b"small enough"}, preexec=file_size_limit(100 * 1024))


@case
@only("posix")
def existing_output_keeps_its_permission_bits(t):
    t.write("a.bin", container(b"secret"))
    t.write("a.txt", b"old")
    os.chmod(t.path("a.txt"), 0o600)
    t.expect(["a.bin"], t.plat.ok("a.bin"), changes={"a.txt": b"secret"})
    mode = stat.S_IMODE(os.stat(t.path("a.txt")).st_mode)
    if mode != 0o600:
        raise Failure("a.txt has mode %o, want 600" % mode)


def as_ordinary_user():
    """A preexec that drops root for nobody; nothing when not root."""
    def apply():
        if os.geteuid() == 0:
            os.setgid(65534)
            os.setuid(65534)
    return apply


@case
@only("posix")
def read_only_output_stays_as_it_was(t):
    # "wb" cannot open a file its user may not write, and the replacement
    # through a temporary file refuses it the same way: -602, the file as it
    # was. Root may write anything, so the tool runs as nobody, where nobody
    # can reach it (a checkout in a private directory cannot).
    t.write("a.bin", container(b"new"))
    t.write("a.txt", b"read-only")
    t.write("b.bin", container(b"next"))
    os.chmod(t.path("a.txt"), 0o444)
    os.chmod(t.root, 0o777)
    try:
        probe = subprocess.run(t.plat.runner + [t.tools.tool], cwd=t.root,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, preexec_fn=as_ordinary_user())
        reachable = probe.returncode == 0
    except OSError:
        reachable = False
    if not reachable:
        raise Skip("nobody cannot run the tool in this directory")
    p = t.plat
    t.expect(["?.bin"], p.msg(-602, "decode_qvz") + p.fail("a.bin") + p.ok("b.bin"),
             changes={"b.txt": b"next"}, preexec=as_ordinary_user())


@case
@plain
def interrupt_while_writing_keeps_the_old_output(t):
    # SIGINT (under wine: the console's Ctrl-C) and, on POSIX, SIGTERM while
    # 256 MiB are being written: the old output stays and no temporary file
    # is left.
    t.write("big.bin", big_zero_container(256 * MIB))
    t.write("big.txt", b"the older output")
    sigs = [signal.SIGINT] + ([signal.SIGTERM] if t.plat.name == "posix" else [])
    for sig in sigs:
        before = t.snapshot()
        p = subprocess.Popen(t.plat.runner + [t.tools.tool, "big.bin"], cwd=t.root,
                             env=dict(os.environ, **t.plat.env), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for_temp_file(t, p, "writing", seconds=60)
        p.send_signal(sig)
        _, err = p.communicate(timeout=60)
        if t.plat.name == "posix" and p.returncode != -sig:
            raise Failure("signal %d: exit %r, %r" % (sig, p.returncode, err))
        after = t.snapshot()
        if after != before:
            raise Failure("after signal %d: %r" % (sig, sorted(set(after) ^ set(before))))


@case
@only("windows")
def dos_device_names_are_not_opened(t):
    # Windows opens these names as devices wherever they stand: aux.bin
    # would wait on a serial port, con.bin on the keyboard.
    names = ["aux.bin", "con.bin", "nul.bin", "com1.bin", "lpt1.x.bin", "prn.bin"]
    for n in names:
        t.write(n, container(b"not to be read"))
    t.write("plain.bin", container(b"restored"))
    p = t.plat
    out = b""
    for n in p.order(names + ["plain.bin"]):
        out += p.ok(n) if n == "plain.bin" else p.msg(-601, "decode_qvz") + p.fail(n)
    t.expect(["*.bin"], out, changes={"plain.txt": b"restored"})


# --------------------------------------------------------------- the packer

def in_mount_namespace(t, script):
    """Runs script with sh as root in a mount namespace of its own, in the
    case directory; QVZ names the packer, UNQVZ the unpacker and UNQVZ_REF
    the plain driver. Skips where that is not allowed."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0 or not shutil.which("unshare"):
        raise Skip("needs root and unshare for a private mount")
    probe = subprocess.run(["unshare", "-m", "true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        raise Skip("mount namespaces are not available")
    qvz_cmd = " ".join(t.plat.runner + [t.tools.qvz])
    unqvz_cmd = " ".join(t.plat.runner + [t.tools.tool])
    ref_cmd = " ".join(t.plat.runner + [t.tools.unqvz_ref])
    r = subprocess.run(["unshare", "-m", "sh", "-ec", script], cwd=t.root,
                       env=dict(os.environ, QVZ=qvz_cmd, UNQVZ=unqvz_cmd, UNQVZ_REF=ref_cmd,
                                **t.plat.env),
                       stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    if r.returncode != 0:
        raise Failure("the namespace script failed: %r" % r.stderr)


def check_results(t, rows):
    for stem, rc, err in rows:
        got_rc = int(t.read(stem + ".rc"))
        got_err = t.read(stem + ".err")
        if got_rc != rc or got_err != text(t, err):
            raise Failure("%s: exit %d %r, want %d %r" % (stem, got_rc, got_err, rc,
                                                          text(t, err)))


@case
@only("posix")
def fault_packer_disk_full_leaves_no_container(t):
    # A 128 KiB file system cannot take the container of 1 MiB of noise: no
    # container appears, an existing one keeps its bytes, and no temporary
    # file stays behind.
    t.write("big.bin", noise(MIB))
    t.mkdir("small")
    in_mount_namespace(t, """
        mount -t tmpfs -o size=128k tmpfs small
        printf 'old container' > small/old.qvz
        set +e
        $QVZ -f -o small/old.qvz big.bin 2> old.err; echo $? > old.rc
        $QVZ -o small/new.qvz big.bin 2> new.err; echo $? > new.rc
        ls -A small > listing
        cat small/old.qvz > old.after
    """)
    check_results(t, [
        ("old", 1, "qvz: big.bin: write error on small/old.qvz: No space left on device; "
                   "nothing written\n"),
        ("new", 1, "qvz: big.bin: write error on small/new.qvz: No space left on device; "
                   "nothing written\n"),
    ])
    if t.read("listing") != b"old.qvz\n" or t.read("old.after") != b"old container":
        raise Failure("after a full disk: %r, %r" % (t.read("listing"),
                                                     t.read("old.after")))


@case
@only("posix")
def fault_packer_file_size_limit_leaves_no_container(t):
    # Past the file-size limit a write fails (EFBIG) instead of killing the
    # packer: the reason, exit 1, no container and no temporary file.
    t.write("big.bin", noise(300000))
    before = t.snapshot()
    _, code, err = qvz(t, ["big.bin"], preexec=file_size_limit(100 * 1024))
    want = text(t, "qvz: big.bin: write error on big.qvz: File too large; nothing written\n")
    if code != 1 or err != want:
        raise Failure("under the file-size limit: %d %r" % (code, err))
    if t.snapshot() != before:
        raise Failure("files left: %r" % os.listdir(t.root))


@case
@only("posix")
def fault_packer_unwritable_target_directory(t):
    # Root writes anywhere the mode says not to; a read-only mount stops it.
    t.write("a.txt", sample_text(3000))
    t.write("ro/old.qvz", b"old container")
    in_mount_namespace(t, """
        mount --bind ro ro
        mount -o remount,ro,bind ro
        set +e
        $QVZ -o ro/a.qvz a.txt 2> new.err; echo $? > new.rc
        $QVZ -f -o ro/old.qvz a.txt 2> old.err; echo $? > old.rc
        ls -A ro > listing
    """)
    check_results(t, [
        ("new", 1, "qvz: a.txt: cannot create a temporary file beside ro/a.qvz: "
                   "Read-only file system\n"),
        ("old", 1, "qvz: a.txt: cannot create a temporary file beside ro/old.qvz: "
                   "Read-only file system\n"),
    ])
    if t.read("listing") != b"old.qvz\n" or t.read("ro/old.qvz") != b"old container":
        raise Failure("after a read-only directory: %r" % t.read("listing"))
