"""Under every shortage the tools give what one at a time gives.

Registered with e2e_lib's @case. Both tools run several entries or FILEs
at once; each case here takes something away (address space, threads,
descriptors, disk space, a case-sensitive directory, a reader of stdout, a
writable directory) and holds the result to the one-at-a-time run byte for
byte: unqvz against the plain driver (unqvz_ref), qvz against the results
one FILE at a time gives.
"""

import os
import resource
import shutil
import stat
import subprocess
import time

from e2e_lib import (Failure, Skip, case, container, lit_stream, noise, only, plain, qvz,
                     same_as_one_by_one, sample_text, text)
from fault_cases import as_ordinary_user, in_mount_namespace

MIB = 1 << 20


def limits(**rl):
    """A preexec that sets resource limits (RLIMIT_ names in lower case)."""
    def apply():
        for name, value in rl.items():
            resource.setrlimit(getattr(resource, "RLIMIT_" + name.rstrip("_").upper()),
                               (value, value))
    return apply


def nobody_with(**rl):
    """A preexec that drops root for nobody, then sets resource limits."""
    drop = as_ordinary_user()
    rest = limits(**rl)

    def apply():
        drop()
        rest()
    return apply


def shared_tree(t, fill):
    """fill(put) writes the sources into src/; fast/ and ref/ are the two
    current directories, made writable for an ordinary user."""
    def put(rel, data):
        t.write("src/" + rel, data)
    fill(put)
    for d in ("fast", "ref"):
        t.mkdir(d)
    for d in ("", "src", "fast", "ref"):
        os.chmod(t.path(d), 0o777)
    for n in os.listdir(t.path("src")):
        os.chmod(t.path("src/" + n), 0o644)


def nobody_can_run(t):
    try:
        r = subprocess.run(t.plat.runner + [t.tools.tool], cwd=t.root, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           preexec_fn=as_ordinary_user())
        return r.returncode == 0
    except OSError:
        return False


# ------------------------------------------------------------- the unpacker

@case
@only("posix")
@plain
def shortage_of_address_space_gives_the_one_by_one_result(t):
    # Twenty 3 MB containers under a 256 MiB address space: the workers and
    # their threads that fit are made, the rest left out.
    block = noise(3 * MIB)
    shared_tree(t, lambda put: [put("c%02d.qvz" % k, container(block[k:] + block[:k], b"dat"))
                                for k in range(20)])
    out = same_as_one_by_one(t, ["../src/*.qvz"], preexec=limits(as_=256 * MIB))
    if out.count(b"Success > ") != 20:
        raise Failure("not every entry restored: %r" % out[-200:])


@case
@only("posix")
@plain
def no_thread_at_all_gives_the_one_by_one_result(t):
    # As nobody with one process allowed, no thread can start: the driver
    # and each worker's writer do the work themselves.
    shared_tree(t, lambda put: [put("c%02d.qvz" % k, container(sample_text(2 * MIB + k)))
                                for k in range(6)])
    if not nobody_can_run(t):
        raise Skip("nobody cannot run the tool here")
    out = same_as_one_by_one(t, ["../src/*.qvz"], preexec=nobody_with(nproc=1))
    if out.count(b"Success > ") != 6:
        raise Failure("not every entry restored: %r" % out[-200:])


@case
@only("posix")
def few_descriptors_give_the_one_by_one_result(t):
    # Each entry in flight holds its source and its temporary file open.
    shared_tree(t, lambda put: [put("e%02d.qvz" % k, container(sample_text(1000 + 3000 * k)))
                                for k in range(81)])
    for n in (24, 32):
        for d in ("fast", "ref"):
            shutil.rmtree(t.path(d))
            t.mkdir(d)
        out = same_as_one_by_one(t, ["../src/*.qvz"], preexec=limits(nofile=n),
                                 what="ulimit -n %d: " % n)
        if out.count(b"Success > ") != 81:
            raise Failure("ulimit -n %d: not every entry restored" % n)


@case
@only("posix")
def nearly_full_disk_gives_the_one_by_one_result(t):
    # Ten 200 kB outputs over ten 200 kB files in 2,400 KiB: one at a time,
    # each commit frees the old file's space for the next.
    for k in range(10):
        t.write("src/s%d.qvz" % k, container(noise(200000, k + 1)))
    in_mount_namespace(t, """
        for d in fast ref; do
            mkdir $d; mount -t tmpfs -o size=2400k tmpfs $d
            for k in 0 1 2 3 4 5 6 7 8 9; do head -c 200000 /dev/zero > $d/s$k.txt; done
        done
        set +e
        (cd fast && $UNQVZ '../src/*.qvz' > ../fast.out; echo $? >> ../fast.out)
        (cd ref && $UNQVZ_REF '../src/*.qvz' > ../ref.out; echo $? >> ../ref.out)
        for d in fast ref; do
            ls -A $d > $d.ls
            for k in 0 1 2 3 4 5 6 7 8 9; do cat $d/s$k.txt; done > $d.all
        done
    """)
    for f in ("out", "ls", "all"):
        if t.read("fast." + f) != t.read("ref." + f):
            raise Failure("fast.%s differs from ref.%s" % (f, f))
    if t.read("fast.out").count(b"Success > ") != 10:
        raise Failure("not every entry restored: %r" % t.read("fast.out"))


@case
@only("posix")
def case_folding_directory_is_compared_as_it_compares(t):
    # Where the directory folds case, B.qvz's output B.txt is the later
    # entry b.txt, which must be read after it is replaced.
    py = shutil.which("python3", path="/usr/bin") or "/usr/bin/python3"
    probe = subprocess.run([py, "-c", "import fusepy"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    if not os.path.exists("/dev/fuse") or probe.returncode != 0 or os.geteuid() != 0:
        raise Skip("needs root, /dev/fuse and python3-fusepy (a case-folding directory)")
    # B.qvz's output takes a while to write: b.txt, read at once, would be
    # the old one.
    inner = container(sample_text(24 * MIB), ext=b"out")
    for d in ("fast", "ref"):
        t.mkdir("under_" + d)
        t.mkdir(d)
        t.write("under_%s/B.qvz" % d, container(inner))
        t.write("under_%s/b.txt" % d, container(b"from the old b.txt", ext=b"old"))
    here = os.path.dirname(os.path.abspath(__file__))
    servers = [subprocess.Popen([py, os.path.join(here, "caseless_fs.py"),
                                 t.path("under_" + d), t.path(d)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
               for d in ("fast", "ref")]
    try:
        deadline = time.time() + 20
        while not all(os.path.ismount(t.path(d)) for d in ("fast", "ref")):
            if time.time() > deadline:
                raise Skip("the case-folding directory did not mount")
            time.sleep(0.05)
        for _ in range(3):
            out, code, err = t.run(["*"], cwd="fast")
            want, want_code, _ = t.run(["*"], cwd="ref", tool=t.tools.unqvz_ref)
            if (out, code) != (want, want_code) or err:
                raise Failure("stdout differs from the one-by-one run: %r\n%r" % (out, want))
            for n in ("b.out", "b.old"):
                if os.path.exists(t.path("fast/" + n)) != os.path.exists(t.path("ref/" + n)):
                    raise Failure("%s: fast %r, ref %r" % (n, sorted(os.listdir(t.path("fast"))),
                                                           sorted(os.listdir(t.path("ref")))))
            if not os.path.exists(t.path("fast/b.out")):
                raise Failure("b.txt was read before B.qvz replaced it")
            for d in ("fast", "ref"):   # back to the start
                for n in os.listdir(t.path(d)):
                    if not n.endswith(".qvz"):
                        os.remove(t.path(d + "/" + n))
                t.write(d + "/b.txt", container(b"from the old b.txt", ext=b"old"))
    finally:
        for d in ("fast", "ref"):
            subprocess.run(["umount", "-l", t.path(d)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        for s in servers:
            s.wait(timeout=30)


@case
def closed_stdout_stops_no_entry(t):
    # The reader of stdout goes after the first byte: every entry is still
    # written, and the run ends with status 0.
    n = 500
    for k in range(n):
        t.write("c%03d.bin" % k, container(b"entry %d" % k))
    p = subprocess.Popen(t.plat.runner + [t.tools.tool, "*.bin"], cwd=t.root,
                         env=dict(os.environ, **t.plat.env), stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.read(1)
    p.stdout.close()
    err = p.stderr.read()
    p.wait(timeout=120)
    if p.returncode != 0 or err:
        raise Failure("with stdout closed: exit %r, %r" % (p.returncode, err))
    for k in range(n):
        if t.read("c%03d.txt" % k) != b"entry %d" % k:
            raise Failure("c%03d.txt was not written" % k)


@case
@only("posix")
def output_written_in_place_where_no_temporary_file_can_be_made(t):
    # A directory the user cannot write holding outputs the user can: as
    # "wb" does, each is written over; a stream that fails leaves its old
    # output; a source that is its own output is replaced by its content;
    # no output that does not exist can be made.
    t.write("src/a.bin", container(b"new a"))
    t.write("src/b.bin", container(b"b", stream=lit_stream(b"b")[:-1]))   # -505
    t.write("src/c.bin", container(b"new c"))
    t.write("ro/a.txt", b"old a, longer than the new one")
    t.write("ro/b.txt", b"old b")
    t.write("ro/s.txt", container(b"new s", ext=b"txt"))
    for d in ("", "src"):
        os.chmod(t.path(d), 0o777)
    for n in ("src/a.bin", "src/b.bin", "src/c.bin"):
        os.chmod(t.path(n), 0o644)
    if not nobody_can_run(t):
        raise Skip("nobody cannot run the tool here")
    for n in ("a.txt", "b.txt", "s.txt"):
        os.chown(t.path("ro/" + n), 65534, 65534)
    os.chmod(t.path("ro"), 0o755)   # root's: nobody makes no file there
    ino = os.stat(t.path("ro/a.txt")).st_ino
    p = t.plat
    t.expect(["../src/?.bin"], p.ok("a.bin") + p.msg(-505, "dec_qvzlz") + p.fail("b.bin")
             + p.msg(-602, "decode_qvz") + p.fail("c.bin"),
             cwd="ro", preexec=as_ordinary_user(), changes={"ro/a.txt": b"new a"})
    if os.stat(t.path("ro/a.txt")).st_ino != ino:
        raise Failure("a.txt was replaced, not written in place")
    t.expect(["s.txt"], p.ok("s.txt"), cwd="ro", preexec=as_ordinary_user(),
             changes={"ro/s.txt": b"new s"})


# ----------------------------------------------- files told apart by identity

@case
@only("posix")
def hard_link_to_an_earlier_output_is_read_after_its_commit(t):
    # As nobody in a directory nobody may not write, each output is written
    # over the existing file in place. e1.qvz restores e1.qx, and e2.qvz is
    # a hard link to that same file: e2 must read what e1 wrote, as one
    # entry after another reads it. Two forms: e1.qx holds a container
    # until e1 writes one that fails (the existing e2.txt must stay), or
    # holds no container until e1 writes one.
    if not nobody_can_run(t):
        raise Skip("nobody cannot run the tool here")
    data = noise(1 << 20, 3)
    good = container(data)
    cut = container(sample_text(2 << 20), stream=lit_stream(sample_text(2 << 20))[:-1])
    for form, (before, after) in enumerate([(good, cut), (b"not a container", good)]):
        for side in ("fast", "ref"):
            tree = "%s%d" % (side, form)
            t.write(tree + "/src/e1.qvz", container(after, ext=b"qx"))
            t.write(tree + "/out/e1.qx", before)
            t.write(tree + "/out/e2.txt", b"precious")
            os.link(t.path(tree + "/out/e1.qx"), t.path(tree + "/src/e2.qvz"))
            for d in ("", tree, tree + "/src"):
                os.chmod(t.path(d), 0o755)
            for n in ("e1.qx", "e2.txt"):
                os.chown(t.path(tree + "/out/" + n), 65534, 65534)
        same_as_one_by_one(t, ["../src/*.qvz"], fast="fast%d/out" % form, ref="ref%d/out" % form,
                           preexec=as_ordinary_user(), what="form %d: " % form)
    if t.read("fast0/out/e2.txt") != b"precious" or t.read("fast1/out/e2.txt") != data:
        raise Failure("e2.txt is not what e1.qx held once e1 was in place")


@case
@only("posix")
def sticky_directory_output_of_another_user_is_written_in_place(t):
    # In a sticky directory that everyone may write, a file of another user
    # cannot be replaced, but it may be written (mode 666): as "wb" does,
    # the output is written over it, keeping its owner.
    if os.geteuid() != 0:
        raise Skip("needs root to give a file to another user")
    if not nobody_can_run(t):
        raise Skip("nobody cannot run the tool here")
    t.write("src/a.bin", container(b"new a"))
    big = noise(3 << 20, 5)
    t.write("src/b.bin", container(big))
    t.write("tmp/a.txt", b"old a, longer than the new one")
    t.write("tmp/b.txt", b"old b")
    os.chmod(t.path(""), 0o755)
    os.chmod(t.path("src"), 0o755)
    os.chmod(t.path("tmp"), 0o1777)
    for n in ("a.txt", "b.txt"):
        os.chmod(t.path("tmp/" + n), 0o666)
    ino = os.stat(t.path("tmp/a.txt")).st_ino
    p = t.plat
    t.expect(["../src/?.bin"], p.ok("a.bin") + p.ok("b.bin"), cwd="tmp",
             preexec=as_ordinary_user(),
             changes={"tmp/a.txt": b"new a", "tmp/b.txt": big})
    st = os.stat(t.path("tmp/a.txt"))
    if st.st_ino != ino or st.st_uid != 0:
        raise Failure("a.txt was replaced, not written in place")


@case
@only("windows")
def output_held_open_elsewhere_is_written_in_place(t):
    # Another program holds a.txt open, shared for reading and writing but
    # not for deleting: it cannot be replaced, but it may be written, as
    # "wb" does.
    if not t.tools.holdopen:
        raise Skip("needs the holdopen helper")
    t.write("src/a.bin", container(b"new a"))
    t.write("out/a.txt", b"old a, held open elsewhere")
    holder = subprocess.Popen(t.plat.runner + [t.tools.holdopen, "a.txt"], cwd=t.path("out"),
                              env=dict(os.environ, **t.plat.env), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        if holder.stdout.readline().strip() != b"held":
            raise Skip("holdopen could not open a.txt")
        sep = t.plat.sep
        t.expect([".." + sep + "src" + sep + "a.bin"], t.plat.ok("a.bin"), cwd="out",
                 changes={"out/a.txt": b"new a"})
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)


@case
@only("posix")
def owner_and_group_carry_over_to_the_new_output(t):
    if os.geteuid() != 0:
        raise Skip("needs root to give a file to another user")
    t.write("a.bin", container(b"new"))
    t.write("a.txt", b"old")
    os.chown(t.path("a.txt"), 65534, 65534)
    os.chmod(t.path("a.txt"), 0o640)
    t.expect(["a.bin"], t.plat.ok("a.bin"), changes={"a.txt": b"new"})
    st = os.stat(t.path("a.txt"))
    if (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) != (65534, 65534, 0o640):
        raise Failure("a.txt is %d:%d %o" % (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)))


@case
@only("windows")
def hidden_or_system_output_is_refused_as_wb_refuses_it(t):
    t.write("h.bin", container(b"new h"))
    t.write("s.bin", container(b"new s"))
    t.write("h.txt", b"hidden")
    t.write("s.txt", b"system")
    for flag, name in (("+h", "h.txt"), ("+s", "s.txt")):
        r = subprocess.run(t.plat.runner + ["attrib", flag, name], cwd=t.root,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        if r.returncode != 0:
            raise Skip("attrib cannot set %s here" % flag)
    p = t.plat
    t.expect(["?.bin"], p.msg(-602, "decode_qvz") + p.fail("h.bin")
             + p.msg(-602, "decode_qvz") + p.fail("s.bin"))


@case
@only("windows")
def trailing_dot_or_space_is_dropped_as_win32_drops_it(t):
    # "a.t." and "b. " are what "wb" creates as "a.t" and "b".
    t.write("a.bin", container(b"to a.t", ext=b"t."))
    t.write("b.bin", container(b"to b", ext=b" "))
    p = t.plat
    t.expect(["?.bin"], p.ok("a.bin") + p.ok("b.bin"),
             changes={"a.t": b"to a.t", "b": b"to b"})


# --------------------------------------------------------------- the packer

@case
def qvz_first_file_gets_a_shared_container_name(t):
    # x.bin and x.txt both make x.qvz: the first in the command line has
    # it, whatever finishes first and with -f too; the other is refused.
    big = noise(3 * MIB)
    t.write("x.bin", big)
    t.write("x.txt", b"small\n")
    refusal = "qvz: %s: %s is the container of %s, given before it; pack it on its own " \
              "with --output-dir DIR\n"
    for args, first, second, name in ((["x.bin", "x.txt"], "x.bin", "x.txt", "x.qvz"),
                                      (["-f", "x.bin", "x.txt"], "x.bin", "x.txt", "x.qvz"),
                                      (["-T", "1", "-f", "x.bin", "x.txt"], "x.bin", "x.txt",
                                       "x.qvz"),
                                      (["-f", "x.txt", "./x.bin"], "x.txt", "./x.bin",
                                       "./x.qvz")):
        if os.path.exists(t.path("x.qvz")):
            os.remove(t.path("x.qvz"))
        _, code, err = qvz(t, args)
        if code != 1 or err != text(t, refusal % (second, name, first)):
            raise Failure("qvz %r: %d %r" % (args, code, err))
        got, code, _ = qvz(t, ["-dc", "x.qvz"])
        if code != 0 or got != t.read(first):
            raise Failure("qvz %r: x.qvz is not %s's container" % (args, first))


@case
def qvz_decompress_first_container_gets_a_shared_output_name(t):
    t.write("x.qvz", container(b"from x.qvz"))
    t.write("x.bin", container(b"from x.bin"))
    for args in (["-d", "x.qvz", "x.bin"], ["-df", "x.qvz", "x.bin"]):
        if os.path.exists(t.path("x.txt")):
            os.remove(t.path("x.txt"))
        _, code, err = qvz(t, args)
        want = "qvz: x.bin: x.txt is the output of x.qvz, given before it; decode it on its own " \
               "with -o NAME\n"
        if code != 1 or err != text(t, want) or t.read("x.txt") != b"from x.qvz":
            raise Failure("qvz %r: %d %r" % (args, code, err))


@case
@only("posix")
def qvz_link_to_an_earlier_container_is_read_after_its_commit(t):
    # l.bin leads to x.qvz, which x.txt's packing replaces first: one FILE
    # at a time, l.qvz holds the new x.qvz.
    t.write("x.txt", sample_text(6 * MIB))
    t.write("x.qvz", b"the old x.qvz")
    os.symlink("x.qvz", t.path("l.bin"))
    _, code, err = qvz(t, ["-f", "x.txt", "l.bin"])
    if code != 0 or err:
        raise Failure("qvz: %d %r" % (code, err))
    got, code, _ = qvz(t, ["-dc", "l.qvz"])
    if code != 0 or got != t.read("x.qvz"):
        raise Failure("l.qvz holds %r, not the new x.qvz" % got[:40])


def pack_reference(t, files, args):
    """The containers of files as one FILE at a time packs them, each
    alone, for comparison."""
    ref = {}
    for f in files:
        out, code, err = qvz(t, args + ["-c", f])
        if code != 0 or err:
            raise Failure("qvz -c %s: %d %r" % (f, code, err))
        ref[f[:-4] + ".qvz"] = out
    return ref


@case
@only("posix")
@plain
def qvz_shortage_of_address_space_or_threads_packs_the_same(t):
    # -T 64 under a 400,000 KiB address space, and as nobody with no thread
    # to be started: the threads that start pack the same containers.
    files = ["f%d.bin" % k for k in range(4)]
    for k, f in enumerate(files):
        t.write(f, sample_text(5 * MIB + k) + noise(MIB, k + 1))
    ref = pack_reference(t, files, ["-T", "4"])
    os.chmod(t.root, 0o777)
    for f in files:
        os.chmod(t.path(f), 0o644)
    legs = [(limits(as_=400000 * 1024), "ulimit -v")]
    runs = nobody_can_run(t)
    if runs:
        legs.append((nobody_with(nproc=1), "no thread"))
    for pre, what in legs:
        _, code, err = qvz(t, ["-T", "64", "-f"] + files, preexec=pre)
        if code != 0 or err:
            raise Failure("%s: %d %r" % (what, code, err))
        for name, data in ref.items():
            if t.read(name) != data:
                raise Failure("%s: %s differs" % (what, name))
            os.remove(t.path(name))
    if not runs:
        raise Skip("nobody cannot run the tool here: only the ulimit -v part ran")


@case
@only("posix")
def qvz_few_descriptors_pack_every_file(t):
    files = ["e%02d.txt" % k for k in range(81)]
    for k, f in enumerate(files):
        t.write(f, sample_text(1000 + 3000 * k))
    _, code, err = qvz(t, files, preexec=limits(nofile=24))
    if code != 0 or err:
        raise Failure("ulimit -n 24: %d %r" % (code, err[:300]))
    for f in files:
        got, code, _ = qvz(t, ["-dc", f[:-4] + ".qvz"])
        if code != 0 or got != t.read(f):
            raise Failure("%s does not come back" % f)


@case
@only("posix")
def qvz_nearly_full_disk_packs_as_one_at_a_time(t):
    # Ten containers replacing ten older ones in a file system with room
    # for one more: one at a time, each commit frees its old one's space.
    for k in range(10):
        t.write("d/s%d.bin" % k, noise(200000, k + 1))
    in_mount_namespace(t, """
        mkdir small; mount -t tmpfs -o size=8m tmpfs small
        cp d/* small/
        cd small
        for k in 0 1 2 3 4 5 6 7 8 9; do $QVZ s$k.bin; done
        mount -o remount,size=$(( $(du -sk . | cut -f1) + 300 ))k "$PWD"
        set +e
        $QVZ -f s0.bin s1.bin s2.bin s3.bin s4.bin s5.bin s6.bin s7.bin s8.bin s9.bin \\
            2> ../err; echo $? > ../rc
        for k in 0 1 2 3 4 5 6 7 8 9; do $QVZ -dc s$k.qvz | cmp -s - s$k.bin || echo s$k; done \\
            > ../bad
    """)
    if t.read("rc") != b"0\n" or t.read("err") or t.read("bad"):
        raise Failure("rc %r, %r, differ: %r" % (t.read("rc"), t.read("err")[:300],
                                                t.read("bad")))


@case
@only("posix")
def qvz_decompress_names_the_writers_reason(t):
    # The output of more than 1 MiB is written on the worker's own thread:
    # its errno is the reason given.
    data = sample_text(3 * MIB)
    t.write("big.txt", data)
    qvz(t, ["big.txt"])
    with open("/dev/full", "wb") as full:
        _, code, err = qvz(t, ["-dc", "big.qvz"], stdout=full)
    want = "qvz: big.qvz: write error on standard output: No space left on device\n"
    if code != 1 or err != text(t, want):
        raise Failure("qvz -dc > /dev/full: %d %r" % (code, err))
    in_mount_namespace(t, """
        mkdir small; mount -t tmpfs -o size=1m tmpfs small; cp big.qvz small/
        set +e
        $QVZ -d small/big.qvz 2> err; echo $? > rc
        ls -A small > listing
    """)
    want = "qvz: small/big.qvz: write error on small/big.txt: No space left on device; " \
           "nothing written\n"
    if t.read("rc") != b"1\n" or t.read("err") != text(t, want) or \
            t.read("listing") != b"big.qvz\n":
        raise Failure("qvz -d on a full disk: %r %r %r" % (t.read("rc"), t.read("err"),
                                                           t.read("listing")))
