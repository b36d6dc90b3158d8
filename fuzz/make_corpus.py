#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/TARGET/.

    python3 fuzz/make_corpus.py

Each seed is built here command by command, so that it says what it holds;
the output is the same on every run. Inputs that a fuzzing run finds and
keeps as regression cases sit beside these files and are not made here.
"""
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The stream builder of the end-to-end tests.
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from qvzlz import Stream  # noqa: E402


def header(ext, packed, unpacked, magic=b"QVZ\x02"):
    return magic + ext.ljust(4, b"\0")[:4] + struct.pack(">II", packed, unpacked)


def container(ext, st):
    s = st.end_after_runs()
    return header(ext, len(s), st.out) + s


def text_stream():
    st = Stream()
    words = b"the stream is a run of command groups "
    st.run(words)
    st.ref(len(words), 20).ref(7, 35).lit(ord("\n"))
    return st


def dec_seeds():
    def room(n, shift=0):
        return struct.pack("<I", n | shift << 28)

    seeds = {}
    st = text_stream()
    s = st.end_after_runs()
    seeds["text"] = room(st.out) + s
    seeds["text_room_larger"] = room(st.out + 1) + s
    seeds["text_room_shifted"] = room(st.out << 2, 2) + s
    seeds["text_no_end_mark"] = room(st.out) + s[:-1]
    seeds["empty_output"] = room(0) + b"\0"
    # A pattern repeated by a back-reference shorter than its length.
    st = Stream().lit(0x41).lit(0x42).ref(2, 35).ref(1, 4).skip(b"xyz")
    seeds["overlap_and_skip"] = room(st.out) + st.end_after_runs()
    seeds["ref_before_start"] = room(64) + Stream().lit(1).ref(2, 4).end_after_runs()
    # A full window, then back-references from 2048 bytes back down to 1:
    # the fast loop's work, and its hand-over to the careful one near the end.
    rng = random.Random(6)
    st = Stream()
    for _ in range(8):
        st.run(bytes(rng.randrange(4) + 0x61 for _ in range(255)))
    st.run(bytes(rng.randrange(256) for _ in range(10)))
    for d in (2048, 2047, 1024, 64, 33, 32, 17, 16, 15, 8, 3, 1):
        st.ref(d, 35).lit(d & 0xFF).ref(d, 4).run(b"ab")
    s = st.end_after_runs()
    seeds["window"] = room(st.out) + s
    seeds["window_cut"] = room(st.out) + s[: len(s) - 40]
    return seeds


def dstream_seeds():
    """The dec target's streams, and longer ones, each with a way to cut it:
    the word after the room (see fuzz_dstream.cpp)."""
    def cut(pieces, caps, reuse=0, early=0, empty_last=0, seed=1):
        return struct.pack("<I", pieces | caps << 3 | reuse << 6 | early << 8
                           | empty_last << 10 | seed << 11)

    dec = dec_seeds()
    seeds = {}
    # Empty and single-byte pieces, the end told on an empty one, one buffer.
    for name in ("text", "text_no_end_mark", "text_room_larger", "overlap_and_skip",
                 "ref_before_start", "empty_output"):
        d = dec[name]
        seeds[name + "_in_bytes"] = d[:4] + cut(0, 4, empty_last=1) + d[4:]
    # A group that reads as far as a group can (four runs of 255 bytes and
    # the byte after them), fed a byte or two at a time.
    st = Stream()
    for k in range(4):
        st.run(bytes((k * 7 + j) & 0xFF for j in range(255)))
    s = st.end_after_runs()
    seeds["longest_group_in_bytes"] = struct.pack("<I", st.out) + cut(0, 0) + s
    # Pieces about as long as a group reads, the smallest buffers, the same
    # buffer again and new ones before pieces.
    seeds["window_group_pieces"] = dec["window"][:4] + cut(2, 0, reuse=3, early=2) + \
        dec["window"][4:]
    seeds["window_cut_short_pieces"] = dec["window_cut"][:4] + cut(1, 1, reuse=1) + \
        dec["window_cut"][4:]
    # 40 KiB of output from 5 KiB of input: fast groups across many buffers
    # and pieces.
    rng = random.Random(11)
    st = Stream()
    for _ in range(8):
        st.run(bytes(rng.randrange(256) for _ in range(255)))
    for _ in range(1100):
        st.ref(rng.randrange(1, 2049), rng.choice((4, 16, 17, 33, 35)))
    s = st.end_after_runs()
    room = struct.pack("<I", st.out)
    seeds["long_group_pieces"] = room + cut(2, 0, reuse=1) + s
    seeds["long_short_pieces_early"] = room + cut(1, 2, reuse=2, early=3) + s
    seeds["long_cut"] = room + cut(3, 0, reuse=3) + s[:len(s) - 700]
    return seeds


def dpar_seeds():
    """The dec target's streams and a longer one, each with a way to decode
    it in parallel: the word after the room (see fuzz_dpar.cpp)."""
    def how(chunk, piece, meet, ckpt, cap=7, threads=4, seed=1):
        return struct.pack("<I", chunk | piece << 4 | meet << 8 | ckpt << 11 | cap << 14
                           | (threads - 1) << 17 | seed << 19)

    dec = dec_seeds()
    seeds = {}
    # Chunks and pieces of 4 bytes: every chunk a head, no guess met.
    for name in ("text", "text_no_end_mark", "text_room_larger", "overlap_and_skip",
                 "ref_before_start", "empty_output", "window", "window_cut"):
        d = dec[name]
        seeds[name + "_tiny"] = d[:4] + how(2, 2, 1, 1) + d[4:]
    # 40 KiB of words and copies of them: heads that converge behind chunks
    # of 8 KiB, guesses of 1 KiB pieces met within 4 KiB, checkpoints every
    # 1 KiB; with 4 patch runs a chunk, chunks decoded again.
    rng = random.Random(13)
    words = [b"the ", b"stream ", b"group ", b"of ", b"flag ", b"byte ", b"window ", b"\n"]
    st = Stream()
    while st.out < 2048:
        st.run(rng.choice(words))
    while st.out < 40000:
        if rng.randrange(4) == 0:
            st.run(rng.choice(words))
        else:
            st.ref(rng.randrange(1, 2049), rng.randrange(4, 36))
    s = st.end_after_runs()
    room = struct.pack("<I", st.out)
    seeds["words"] = room + how(13, 10, 6, 5) + s
    seeds["words_patch_cap"] = room + how(13, 10, 6, 5, cap=1) + s
    seeds["words_one_thread"] = room + how(12, 8, 3, 4, threads=1) + s
    seeds["words_cut"] = room + how(13, 10, 6, 5) + s[:len(s) - 300]
    seeds["words_room_short"] = struct.pack("<I", st.out - 100) + how(13, 10, 6, 5) + s
    return seeds


def container_seeds():
    seeds = {}
    st = text_stream()
    s = st.end_after_runs()
    seeds["txt"] = container(b"txt", st)
    seeds["ext_unusable"] = container(b"a*b", text_stream())       # in.dec
    seeds["ext_empty"] = container(b"", text_stream())             # in.dec
    seeds["ext_own_name"] = container(b"qvz", text_stream())       # replaces in.qvz
    seeds["ext_fourth_byte"] = container(b"binX", text_stream())   # in.bin
    seeds["trailing_bytes"] = container(b"txt", text_stream()) + b"after the stream"
    # The file ends before packed_size: the decoder gets what is there.
    seeds["short_file_whole_stream"] = header(b"txt", len(s) + 100, st.out) + s
    seeds["stream_cut"] = header(b"txt", len(s), st.out) + s[:-5]
    seeds["bad_magic"] = header(b"txt", len(s), st.out, b"QVZ\x01") + s
    seeds["header_only_15"] = header(b"txt", len(s), st.out)[:15]
    seeds["packed_zero"] = header(b"txt", 0, st.out) + s
    seeds["unpacked_zero"] = header(b"txt", len(s), 0) + s
    seeds["unpacked_over_limit"] = header(b"txt", len(s), 0x40000001) + s
    # The largest sizes the header allows, in the allocator's large path.
    seeds["unpacked_at_limit"] = header(b"txt", len(s), 0x40000000) + s
    seeds["unpacked_8m"] = header(b"txt", len(s), 8 << 20) + s
    return seeds


def fname_seeds():
    sj = b"\x95\x5c\x8e\x86"   # 表紙 in Shift-JIS: 0x5C is the first trail byte
    seeds = {
        "posix_path": b"dir/sub/name.ext",
        "win_path": b"C:\\dir\\sub/file.txt",
        "drive_relative": b"Z:a.bin",
        "dots": b"../a.b.c",
        "no_ext": b"dir.d/name",
        "empty_ext": b"name.",
        "sjis_name": b"pack\\" + sj + b".qvz",
        "sjis_lead_at_end": b"a.b\x95",
        "name_63": b"d/" + b"n" * 63 + b".e",
        "name_64": b"d/" + b"n" * 64 + b".e",
        "ext_15": b"n." + b"e" * 15,
        "ext_16_name_64": b"n" * 64 + b"." + b"e" * 16,
        "path_255": b"d/" * 120 + b"name.ext" + b"x" * 7,
        "path_256": b"d/" * 120 + b"name.ext" + b"x" * 8,
        # check_ext's cases: a NUL within the first bytes, or none.
        "ext_txt": b"txt\0",
        "ext_forbidden": b"a*b\0",
        "ext_no_nul": b"abcd",
        "ext_high_byte": b"t\xe9\0",
    }
    return seeds


def pack_seeds():
    rng = random.Random(9)
    text = (b"A container is a 16-byte header and a stream. The stream is a run "
            b"of command groups: one flag byte with four 2-bit codes.\n") * 3

    def far(gap):
        r = bytes(rng.randrange(256) for _ in range(40))
        return r + bytes(rng.randrange(256) for _ in range(gap)) + r
    seeds = {
        "empty": b"",
        "one_byte": b"x",
        "text": text,
        "zeros": bytes(700),
        "random": bytes(rng.randrange(256) for _ in range(600)),
        # The same 40 bytes 2048 bytes apart: a match at the window's edge.
        "far_match": far(2008),
        "small_alphabet": bytes(rng.choice(b"ab") for _ in range(500)),
        # Longer than the smallest limits of the parse, whose paths never
        # meet: it drops choices and computes them again.
        "period_5": bytes(k % 5 * 37 for k in range(3000)),
    }
    return seeds


def main():
    for target, seeds in (("dec", dec_seeds()), ("dstream", dstream_seeds()),
                          ("dpar", dpar_seeds()),
                          ("container", container_seeds()),
                          ("fname", fname_seeds()), ("pack", pack_seeds())):
        d = os.path.join(HERE, "corpus", target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
