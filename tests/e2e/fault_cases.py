"""The fault table: what a fault does to each tool, end to end.

Registered with run_e2e's @case. Each row checks the exact messages, the exit
status and the files afterwards. CI runs as root, so faults that permissions
would give an ordinary user come from the kernel instead: a full file
system is a small tmpfs, a directory that cannot be written is a read-only
bind mount, both in a mount namespace of the case's own (unshare -m) that
ends with it. Rows already covered by other cases are listed in the README's
fault table under their names.
"""

import os
import resource
import shutil
import subprocess

from run_e2e import Failure, Skip, case, container, only, plain
from qvz_cases import noise, qvz, sample_text, text

MAX = 0x40000000
MIB = 1 << 20


def hello_stream():
    # run of 5 bytes "hello", a skip over nothing, the end mark
    return bytes([0x03, 0x05]) + b"hello" + bytes([0x00, 0x00])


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
def fault_allocation_failure_is_reported_and_the_run_goes_on(t):
    # Under a 256 MiB address space a header that declares 1 GiB cannot be
    # allocated; the tool says so and goes on. A container of 128 MiB (and a
    # stream of 8) decodes in the same space: nothing is allocated beyond the
    # header's two sizes, or twice the output would not fit.
    t.write("a.bin", container(b"x", packed=MAX))
    t.write("b.bin", container(b"hello", stream=hello_stream(), unpacked=MAX))
    t.write("raw", bytes(128 * MIB))
    subprocess.run([t.tools.mkqvz, "dat", t.path("raw"), t.path("c.bin")], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    os.remove(t.path("raw"))
    p = t.plat
    t.expect(["?.bin"],
             p.msg(-503, "decode_qvz") + p.fail("a.bin")
             + p.msg(-503, "decode_qvz") + p.fail("b.bin")
             + p.ok("c.bin"),
             changes={"c.dat": bytes(128 * MIB)},
             preexec=address_space(256 * MIB))


# --------------------------------------------------------------- the packer

def in_mount_namespace(t, script):
    """Runs script with sh as root in a mount namespace of its own, in the
    case directory; QVZ names the packer. Skips where that is not allowed."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0 or not shutil.which("unshare"):
        raise Skip("needs root and unshare for a private mount")
    probe = subprocess.run(["unshare", "-m", "true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        raise Skip("mount namespaces are not available")
    qvz_cmd = " ".join(t.plat.runner + [t.tools.qvz])
    r = subprocess.run(["unshare", "-m", "sh", "-ec", script], cwd=t.root,
                       env=dict(os.environ, QVZ=qvz_cmd), stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    if r.returncode != 0:
        raise Failure("the namespace script failed: %r" % r.stderr)


def read_back(t, name):
    with open(t.path(name), "rb") as f:
        return f.read()


def check_results(t, rows):
    for stem, rc, err in rows:
        got_rc = int(read_back(t, stem + ".rc"))
        got_err = read_back(t, stem + ".err")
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
    if read_back(t, "listing") != b"old.qvz\n" or read_back(t, "old.after") != b"old container":
        raise Failure("after a full disk: %r, %r" % (read_back(t, "listing"),
                                                     read_back(t, "old.after")))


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
    if read_back(t, "listing") != b"old.qvz\n" or read_back(t, "ro/old.qvz") != b"old container":
        raise Failure("after a read-only directory: %r" % read_back(t, "listing"))
