#!/bin/sh
# Whole-tool benchmark: unqvz on one container against cat of the same bytes
# (the container read, the decoded data written), timed by /usr/bin/time -v.
#
#   sh bench/bench_tool.sh --unqvz PATH --mkqvz PATH [--mib N] [--rounds R]
#                          [--work DIR]
#
# Builds N MiB (default 1024) of data by repeating the mix part of the
# corpus (bench/make_corpus.sh), packs it with mkqvz (EXT INPUT OUTPUT),
# then runs R times (default 5), the two taking turns:
#   unqvz big.qvz                                 (writes big.bin)
#   cat big.qvz >/dev/null; cat raw > out.bin
# Prints the median wall time and the largest peak resident set of each,
# and checks big.bin against the data.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mib=1024
rounds=5
work=bench-tool
unqvz=
mkqvz=
while [ $# -gt 0 ]; do
    case $1 in
        --mib) mib=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --unqvz) unqvz=$2; shift 2 ;;
        --mkqvz) mkqvz=$2; shift 2 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
[ -n "$unqvz" ] && [ -n "$mkqvz" ] || { echo "needs --unqvz and --mkqvz" >&2; exit 2; }
# 77: skipped, for the test that runs this script
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 77; }
unqvz=$(cd "$(dirname "$unqvz")" && pwd)/$(basename "$unqvz")
mkqvz=$(cd "$(dirname "$mkqvz")" && pwd)/$(basename "$mkqvz")

mkdir -p "$work"
cd "$work"
part=50
[ "$mib" -lt 100 ] && part=$(( (mib + 1) / 2 ))
if [ ! -f raw ] || [ "$(wc -c < raw)" -ne $((mib * 1048576)) ]; then
    sh "$here/make_corpus.sh" corpus "$part" >/dev/null
    reps=$(( mib / (2 * part) + 1 ))
    k=0
    while [ $k -lt $reps ]; do cat corpus/mix.dat; k=$((k + 1)); done | head -c $((mib * 1048576)) > raw
    rm -f big.qvz
fi
[ -f big.qvz ] || "$mkqvz" bin raw big.qvz
packed=$(wc -c < big.qvz)

# Wall seconds and peak kbytes of one command, from time -v.
measure() {
    /usr/bin/time -v -o time.txt "$@" >/dev/null
    awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0;
                                           for (k = 1; k <= n; k++) s = s * 60 + t[k] }
                /Maximum resident set size/ { m = $2 }
                END { printf "%.3f %d\n", s, m }' time.txt
}

: > tool.txt
: > cat.txt
r=0
while [ $r -lt "$rounds" ]; do
    rm -f big.bin out.bin
    measure "$unqvz" big.qvz >> tool.txt
    rm -f big.bin out.bin
    measure sh -c 'cat big.qvz >/dev/null; cat raw > out.bin' >> cat.txt
    r=$((r + 1))
done
"$unqvz" big.qvz >/dev/null
cmp -s big.bin raw || { echo "big.bin differs from the data" >&2; exit 1; }
rm -f big.bin out.bin

# median wall, largest peak
summary() {
    sort -n "$1" | awk '{ w[NR] = $1; if ($2 > m) m = $2 }
        END { if (NR % 2) med = w[(NR + 1) / 2]; else med = (w[NR / 2] + w[NR / 2 + 1]) / 2;
              printf "%.2f %d\n", med, m }'
}
set -- $(summary tool.txt)
tool_wall=$1 tool_kb=$2
set -- $(summary cat.txt)
cat_wall=$1 cat_kb=$2
unpacked=$((mib * 1048576))
echo "container: $packed bytes packed, $unpacked unpacked; median of $rounds rounds"
echo "| | wall | peak RSS |"
echo "|---|---|---|"
awk -v tw="$tool_wall" -v tk="$tool_kb" -v cw="$cat_wall" -v ck="$cat_kb" \
    -v p="$packed" -v u="$unpacked" 'BEGIN {
    mib = 1048576
    printf "| `unqvz big.qvz` | %.2f s (%.2fx cat) | %.0f MiB (packed + unpacked %+.1f MiB) |\n",
        tw, (cw > 0 ? tw / cw : 0), tk / 1024, (tk * 1024 - p - u) / mib
    printf "| `cat big.qvz >/dev/null; cat raw > out.bin` | %.2f s | %.0f MiB |\n", cw, ck / 1024
}'
