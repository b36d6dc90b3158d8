#!/bin/sh
# Assembles the benchmark corpus from files that every Debian machine has:
#   text.dat    system C headers, then Perl and Python sources
#   binary.dat  slices of the five largest ELF shared libraries
#   mix.dat     the two interleaved in 1 MiB blocks
#
#   sh bench/make_corpus.sh OUTDIR [MIB_PER_PART]    (default 50: 100 MiB mix)
#
# The file lists are sorted, so the same machine gives the same corpus.
set -eu
out=$1
mib=${2:-50}
mkdir -p "$out"
bytes=$((mib * 1048576))

text_files() {
    find /usr/include -type f -name '*.h' 2>/dev/null | LC_ALL=C sort
    find /usr/share/perl* /usr/lib/x86_64-linux-gnu/perl* -type f -name '*.pm' 2>/dev/null | LC_ALL=C sort
    find /usr/lib/python3* -type f -name '*.py' 2>/dev/null | LC_ALL=C sort
}

# The largest shared libraries that are ELF files, largest first.
elf_files() {
    find /usr/lib /lib -type f -name '*.so*' -size +1M -printf '%s %p\n' 2>/dev/null |
        LC_ALL=C sort -k1,1nr -k2 | while read -r size path; do
            if [ "$(head -c 4 "$path" | od -An -c | tr -d ' ')" = '177ELF' ]; then
                echo "$path"
            fi
        done | head -n 5
}

text_files | while read -r f; do cat "$f"; done 2>/dev/null | head -c "$bytes" > "$out/text.dat"

# An equal slice of each library, so that no single one dominates.
n=$(elf_files | wc -l)
[ "$n" -gt 0 ] || { echo "no ELF shared libraries found" >&2; exit 1; }
slice=$((bytes / n + 1))
elf_files | while read -r f; do head -c "$slice" "$f"; done | head -c "$bytes" > "$out/binary.dat"

python3 - "$out" <<'PY'
import sys
d = sys.argv[1]
t = open(d + "/text.dat", "rb").read()
b = open(d + "/binary.dat", "rb").read()
block = 1 << 20
with open(d + "/mix.dat", "wb") as f:
    for k in range(0, max(len(t), len(b)), block):
        f.write(t[k:k + block])
        f.write(b[k:k + block])
PY
ls -l "$out"/text.dat "$out"/binary.dat "$out"/mix.dat
