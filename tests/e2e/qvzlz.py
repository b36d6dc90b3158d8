"""Streams written command by command: the one Python stream builder, for
the end-to-end cases and the fuzz seed corpora (fuzz/make_corpus.py).

A stream is a run of command groups: a flag byte holding four 2-bit command
codes, bits 1-0 first, then the operands of those commands.

    code 0  skip            count n, then n bytes passed over; ends the group
    code 1  literal         1 byte
    code 2  back-reference  DDDDDDDD DDDLLLLL: distance field + 1 (1..2048),
                            length field + 4 (4..35)
    code 3  literal run     count n (0..255), then n bytes

A zero flag byte read when the output is full is the end mark.
"""

SKIP, LITERAL, REF, RUN = 0, 1, 2, 3
WINDOW = 2048     # the longest distance
MIN_MATCH = 4     # a back-reference's shortest length
MAX_MATCH = 35    # and its longest
MAX_RUN = 255     # a literal run's or a skip's count


class Stream:
    """A stream as an encoder writes it: a flag byte per four commands, or
    after a skip, which ends its group. out counts the bytes the commands
    produce. Counts and operands outside the format are the caller's to
    avoid."""

    def __init__(self):
        self.s = bytearray()   # the stream so far
        self.flag_at = 0       # the open group's flag byte
        self.ncmd = 0          # commands in the open group; 0: none is open
        self.out = 0           # the bytes its commands produce

    def code(self, c):
        """Opens a group where none is open, and puts the code in its place."""
        if self.ncmd == 0:
            self.flag_at = len(self.s)
            self.s.append(0)
        self.s[self.flag_at] |= c << (2 * self.ncmd)
        self.ncmd = (self.ncmd + 1) % 4

    def skip(self, data=b""):
        self.code(SKIP)
        self.s += bytes([len(data)]) + data
        self.ncmd = 0
        return self

    def lit(self, b):
        self.code(LITERAL)
        self.s.append(b)
        self.out += 1
        return self

    def run(self, data):
        self.code(RUN)
        self.s += bytes([len(data)]) + data
        self.out += len(data)
        return self

    def ref(self, d, n):
        self.code(REF)
        v = (d - 1) << 5 | (n - MIN_MATCH)
        self.s += bytes([v >> 8, v & 0xFF])
        self.out += n
        return self

    def groups(self):
        """The closed groups so far, to be repeated or joined: none may be
        open."""
        assert self.ncmd == 0, "a group is open"
        return bytes(self.s)

    def end(self):
        """Closes an open group with a skip over nothing (its one count byte:
        the codes left are already 0), then the end mark. Returns the
        stream."""
        if self.ncmd:
            self.skip()
        self.s.append(0)
        return bytes(self.s)

    def end_after_runs(self):
        """Closes an open group with empty runs instead, then the end mark."""
        while self.ncmd:
            self.run(b"")
        self.s.append(0)
        return bytes(self.s)


def literal_runs(data):
    """data as literal runs only, then the end: always decodable."""
    st = Stream()
    for k in range(0, len(data), MAX_RUN):
        st.run(data[k:k + MAX_RUN])
    return st.end()
