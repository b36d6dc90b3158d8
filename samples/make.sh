#!/bin/sh
# Regenerates the sample containers with the test fixture packer:
#   sh samples/make.sh build/tests/mkqvz
set -eu
mkqvz=${1:-build/tests/mkqvz}
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat > "$tmp/notes" <<'TXT'
A container is a 16-byte header and a stream. The header holds the magic
bytes Q V Z 02, the extension for the unpacked file, and the big-endian
sizes of the stream and of the unpacked data.

The stream is a run of command groups: one flag byte with four 2-bit
codes, then the operands of those commands. Code 1 is a single literal,
code 3 a run of up to 255 literals, code 2 a back-reference of 4 to 35
bytes from up to 2048 bytes back, and code 0 a skip that ends the group.
A zero flag byte once the output is full ends the stream.
TXT

i=0
while [ $i -lt 200 ]; do
    printf '%d,%d,sensor-%d,%d.%d\n' $i $((i * 7 % 13)) $((i % 5)) $((i % 40)) $((i % 10))
    i=$((i + 1))
done > "$tmp/table"

"$mkqvz" txt "$tmp/notes" "$here/notes.qvz"
"$mkqvz" csv "$tmp/table" "$here/table.qvz"
# An extension the unpacker cannot use: the output is named table2.dec.
"$mkqvz" 'a*b' "$tmp/table" "$here/table2.qvz"
# A stream cut short: the unpacker reports it and goes on.
"$mkqvz" txt "$tmp/notes" "$tmp/whole"
size=$(wc -c < "$tmp/whole")
head -c $((size - 40)) "$tmp/whole" > "$here/broken.qvz"
