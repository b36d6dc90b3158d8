"""Entries in flight together, seen from outside as one after another.

The unpacker reads, decodes and writes several entries at once, but prints
and renames in the search's order. Registered with e2e_lib's @case. The
last case holds the tool against unqvz_ref, the plain driver (entry
after entry through decode_qvz, and through the whole-buffer model), on a
directory with every kind of entry.
"""

import os
import shutil
import signal
import subprocess
import time

from e2e_lib import (Failure, case, container, lit_stream, noise, only, same_as_one_by_one,
                     sample_text)


@case
def same_output_name_in_flight_the_last_entry_wins(t):
    # Forty entries, small and large, all restored as x.txt.
    changes = {}
    for k in range(40):
        data = b"entry %d " % k * (1 + (k % 7) * 2000)
        t.write("x.a%02d" % k, container(data))
        changes["x.txt"] = data
    p = t.plat
    t.expect(["x.a*"], b"".join(p.ok("x.a%02d" % k) for k in range(40)), changes=changes)


@case
def entry_reads_what_an_earlier_entry_wrote(t):
    # a.bin's output is a.zz1, itself a container, which is also an entry
    # of the run: it must be read after a.bin replaced it. On POSIX l.bin is
    # a link, dangling before the run, to b.bin's output b.zz2 (wine does
    # not list a dangling link).
    inner_a = container(b"restored through a.zz1", ext=b"out")
    inner_b = container(b"restored through the link", ext=b"res")
    t.write("a.bin", container(inner_a, ext=b"zz1"))
    t.write("a.zz1", b"the old a.zz1, not a container")
    t.write("b.bin", container(inner_b, ext=b"zz2"))
    p = t.plat
    out = p.ok("a.bin") + p.ok("a.zz1") + p.ok("b.bin")
    changes = {"a.zz1": inner_a, "a.out": b"restored through a.zz1", "b.zz2": inner_b}
    if p.name == "posix":
        os.symlink("b.zz2", t.path("l.bin"))
        out += p.ok("l.bin")
        changes.update({"l.res": b"restored through the link", "l.bin": ("link", "b.zz2")})
    t.expect(["?.?*"], out, changes=changes)


@case
def failing_entry_between_successes(t):
    t.write("a.bin", container(sample_text(300000)))
    t.write("b.bin", container(b"abcd", stream=bytes([0x02, 0, 0, 0])))
    t.write("c.bin", container(noise(3 << 20), ext=b"dat"))
    p = t.plat
    t.expect(["?.bin"], p.ok("a.bin") + p.msg(-504, "dec_qvzlz") + p.fail("b.bin")
             + p.ok("c.bin"),
             changes={"a.txt": sample_text(300000), "c.dat": noise(3 << 20)})


def every_kind_of_entry(t, root):
    """300 entries: successes of every size, every failure the unpacker
    has, outputs that later entries read or replace."""
    def put(rel, data):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    kinds = [
        lambda k: container(sample_text(50 + k * 997 % 200000)),
        lambda k: container(noise(1 + k * 7919 % 3000000, k), ext=b"dat"),
        lambda k: b"QVZ"[:k % 3],                                    # short header
        lambda k: container(b"x", magic=b"QVZ\x03"),                 # magic
        lambda k: container(b"x", unpacked=0x40000001),              # size
        lambda k: container(b"x", packed=0),                         # -503
        lambda k: container(b"", stream=b"\x00"),                    # -503
        lambda k: container(b"hello", stream=lit_stream(b"hello")[:-1]),   # -505
        lambda k: container(b"abcd", stream=bytes([0x02, 0, 0, 0])),        # -504
        lambda k: container(b"to dec", ext=b"t*t"),                  # BASE.dec
        lambda k: container(b"to the shared name %d" % k, ext=b"shr"),
        lambda k: container(container(b"second level %d" % k, ext=b"lv2"), ext=b"lv1"),
    ]
    for k in range(280):
        put("e%03d.bin" % k, kinds[k % len(kinds)](k))
    # later entries named like earlier outputs: replaced before they are read
    for k in range(0, 60, 12):
        put("e%03d.lv1" % (k + 11), b"old, replaced by e%03d.bin's output" % (k + 11))
    for k in range(6):
        os.makedirs(os.path.join(root, "e%03d.txt" % (k * 12)))   # -602
        os.makedirs(os.path.join(root, "e%03d.sub" % (200 + k)))  # -601
    for k in range(3):
        put("n" * 64 + "%d.bin" % k, container(b"x"))              # -102
        os.symlink("e%03d.lv1" % (k * 12 + 95), os.path.join(root, "z%d.lnk" % k))
        os.symlink("none%d" % k, os.path.join(root, "y%d.lnk" % k))


@case
def many_entries_match_the_one_by_one_run(t):
    every_kind_of_entry(t, t.path("fresh"))
    names = os.listdir(t.path("fresh"))
    if len(names) < 300:
        raise Failure("only %d entries" % len(names))
    # Against decode_qvz one after another, and against the whole-buffer
    # model of the unpacker's steps.
    for whole in (False, True):
        for d in ("fast", "ref"):
            shutil.rmtree(t.path(d), ignore_errors=True)
            shutil.copytree(t.path("fresh"), t.path(d), symlinks=True)
        same_as_one_by_one(t, ["*"], whole=whole, what="whole: " if whole else "")


@case
def entries_of_another_directory_match_the_one_by_one_run(t):
    # The searched directory is not the current one, so on Windows too the
    # entries are in flight (its search cannot yield the run's own files).
    for k in range(60):
        t.write("src/e%02d.bin" % k, container(sample_text(1000 + k * 40000), ext=b"t%d" % (k % 3)))
    t.write("src/bad.bin", container(b"abcd", stream=bytes([0x02, 0, 0, 0])))
    for k in range(0, 60, 7):   # outputs that exist already
        for d in ("fast", "ref"):
            t.write("%s/e%02d.t%d" % (d, k, k % 3), b"older")
    out = same_as_one_by_one(t, [".." + t.plat.sep + "src" + t.plat.sep + "*.bin"])
    if out.count(b"Success > ") != 60:
        raise Failure("not every entry restored")


@case
@only("posix")
def interrupted_run_leaves_the_first_entries_done(t):
    # SIGINT once some outputs are in place: whatever was decoded ahead
    # (the large entries first), what stays is the outputs of the first
    # entries, each whole, and no temporary file.
    n = 1000
    datas = {}
    for k in range(n):
        size = (3 << 20) if k % 97 == 50 else 2000 + k * 37
        datas[k] = sample_text(size + k)
        t.write("src/e%03d.bin" % k, container(datas[k]))
    t.mkdir("out")
    p = subprocess.Popen(t.plat.runner + [t.tools.tool, "../src/*.bin"], cwd=t.path("out"),
                         env=dict(os.environ, **t.plat.env), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.time() + 60
    while len(os.listdir(t.path("out"))) < 10 and p.poll() is None and time.time() < deadline:
        time.sleep(0.0005)
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=60)
    names = sorted(os.listdir(t.path("out")))
    done = [k for k in range(n) if "e%03d.txt" % k in names]
    if names != ["e%03d.txt" % k for k in done] or done != list(range(len(done))):
        raise Failure("not the first entries (exit %r): %r" % (p.returncode, names[:8] + names[-8:]))
    for k in done:
        if t.read("out/e%03d.txt" % k) != datas[k]:
            raise Failure("e%03d.txt is not whole" % k)
    if p.returncode == 0 and len(done) < n:
        raise Failure("exit 0 before every entry was done")
