#!/bin/sh
# Whole-tool benchmark: unqvz on one large container against lz4 -d, zstd -d
# and cat of the same bytes (the container read, the decoded data written),
# each timed by /usr/bin/time -v, the commands taking turns.
#
#   sh bench/bench_tool.sh --unqvz PATH --qvz PATH [--base PATH] [--mib N]
#                          [--rounds R] [--work DIR]
#
# Builds N MiB (default 1000) of data by repeating the mix part of the
# corpus (bench/make_corpus.sh), packs it with qvz -1, lz4 -1 and zstd -3
# (a peer that is not installed is left out), then runs R rounds (default
# 5) of:
#   unqvz big.qvz                                   (writes big.bin)
#   lz4 -d -f big.lz4 out.bin
#   zstd -d -f big.zst -o out.bin
#   cat big.qvz >/dev/null; cat raw > out.bin
#   qvz -d -c big.qvz > /dev/null, on every core and pinned to one
#   (taskset -c 0), where taskset is installed
#   unqvz big.qvz pinned to two cores (taskset -c 0,1), and the same of the
#   unqvz given with --base (an earlier build), where both are given
# with the outputs removed before each run, outside the timing. Prints the
# median wall time, CPU time and the largest peak resident set of each, and
# unqvz's wall time against each as a ratio of medians; then the goals'
# ratios, each the median of the rounds' own ratios: unqvz / the cat pair,
# unqvz / lz4 -d, qvz -d -c on one core / on all, unqvz pinned to two cores
# / the base so pinned; checks big.bin against the data.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mib=1000
rounds=5
work=bench-tool
unqvz=
qvz=
base=
while [ $# -gt 0 ]; do
    case $1 in
        --mib) mib=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --unqvz) unqvz=$2; shift 2 ;;
        --qvz) qvz=$2; shift 2 ;;
        --base) base=$2; shift 2 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
[ -n "$unqvz" ] && [ -n "$qvz" ] || { echo "needs --unqvz and --qvz" >&2; exit 2; }
# 77: skipped, for the test that runs this script
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 77; }
unqvz=$(cd "$(dirname "$unqvz")" && pwd)/$(basename "$unqvz")
qvz=$(cd "$(dirname "$qvz")" && pwd)/$(basename "$qvz")
[ -n "$base" ] && base=$(cd "$(dirname "$base")" && pwd)/$(basename "$base")

mkdir -p "$work"
cd "$work"
part=50
[ "$mib" -lt 100 ] && part=$(( (mib + 1) / 2 ))
if [ ! -f raw ] || [ "$(wc -c < raw)" -ne $((mib * 1048576)) ]; then
    sh "$here/make_corpus.sh" corpus "$part" >/dev/null
    reps=$(( mib / (2 * part) + 1 ))
    k=0
    while [ $k -lt $reps ]; do cat corpus/mix.dat; k=$((k + 1)); done | head -c $((mib * 1048576)) > raw
    rm -f big.qvz big.lz4 big.zst
fi
[ -f big.qvz ] || "$qvz" -1 -q -e bin -o big.qvz raw
tools="unqvz"
if command -v lz4 >/dev/null 2>&1; then
    [ -f big.lz4 ] || lz4 -1 -q raw big.lz4
    tools="$tools lz4"
fi
if command -v zstd >/dev/null 2>&1; then
    [ -f big.zst ] || zstd -3 -q raw -o big.zst
    tools="$tools zstd"
fi
tools="$tools cat"
if command -v taskset >/dev/null 2>&1; then
    tools="$tools qvzd qvzd1"
    [ -n "$base" ] && tools="$tools unqvz2 base2"
fi

# Wall seconds, CPU seconds and peak kbytes of one command, from time -v.
measure() {
    /usr/bin/time -v -o time.txt "$@" >/dev/null
    awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0;
                                           for (k = 1; k <= n; k++) s = s * 60 + t[k] }
                /User time/ { u = $2 } /System time/ { y = $2 }
                /Maximum resident set size/ { m = $2 }
                END { printf "%.3f %.3f %d\n", s, u + y, m }' time.txt
}

run_tool() {
    case $1 in
        unqvz) measure "$unqvz" big.qvz ;;
        lz4) measure lz4 -d -f -q big.lz4 out.bin ;;
        zstd) measure zstd -d -f -q big.zst -o out.bin ;;
        cat) measure sh -c 'cat big.qvz >/dev/null; cat raw > out.bin' ;;
        qvzd) measure "$qvz" -d -c big.qvz ;;
        qvzd1) measure taskset -c 0 "$qvz" -d -c big.qvz ;;
        unqvz2) measure taskset -c 0,1 "$unqvz" big.qvz ;;
        base2) measure taskset -c 0,1 "$base" big.qvz ;;
    esac
}

for t in $tools; do : > "$t.txt"; done
r=0
while [ $r -lt "$rounds" ]; do
    for t in $tools; do
        rm -f big.bin out.bin
        run_tool "$t" >> "$t.txt"
    done
    r=$((r + 1))
done
rm -f big.bin out.bin
"$unqvz" big.qvz >/dev/null
cmp -s big.bin raw || { echo "big.bin differs from the data" >&2; exit 1; }
rm -f big.bin

# median wall, median CPU, largest peak
summary() {
    awk '{ w[NR] = $1; c[NR] = $2; if ($3 > m) m = $3 }
        function med(a, n,   i, j, x) {
            for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j > 0 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
            return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
        END { printf "%.3f %.3f %d\n", med(w, NR), med(c, NR), m }' "$1"
}
set -- $(summary unqvz.txt)
u_wall=$1
echo "1 container: $(wc -c < big.qvz) bytes packed (qvz -1), $((mib * 1048576)) unpacked; medians of $rounds rounds"
echo "| command | wall | CPU | peak RSS | unqvz wall / this |"
echo "|---|---|---|---|---|"
for t in $tools; do
    set -- $(summary "$t.txt")
    case $t in
        unqvz) name='`unqvz big.qvz`' ;;
        lz4) name='`lz4 -d big.lz4`' ;;
        zstd) name='`zstd -d big.zst`' ;;
        cat) name='`cat big.qvz >/dev/null; cat raw > out`' ;;
        qvzd) name='`qvz -d -c big.qvz > /dev/null`' ;;
        qvzd1) name='the same, `taskset -c 0`' ;;
        unqvz2) name='`unqvz big.qvz`, `taskset -c 0,1`' ;;
        base2) name='the base unqvz, `taskset -c 0,1`' ;;
    esac
    awk -v n="$name" -v w="$1" -v c="$2" -v k="$3" -v u="$u_wall" 'BEGIN {
        printf "| %s | %.2f s | %.2f s | %.0f MiB | %.2f |\n", n, w, c, k / 1024, (w > 0 ? u / w : 0) }'
done

# The median of the rounds' ratios of two tools' wall times, line by line.
paired() {
    paste -d ' ' "$1.txt" "$2.txt" | awk '{ r[NR] = ($4 > 0 ? $1 / $4 : 0) }
        END { for (i = 2; i <= NR; i++) { x = r[i]; for (j = i - 1; j > 0 && r[j] > x; j--) r[j + 1] = r[j]; r[j + 1] = x }
              printf "%.2f", NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2 }'
}
echo
echo "Goals, medians of the rounds' ratios:"
echo "- unqvz wall / the cat pair: $(paired unqvz cat) (at most 0.75)"
case " $tools " in *" lz4 "*) echo "- unqvz wall / lz4 -d: $(paired unqvz lz4) (at most 0.4)" ;; esac
set -- $(summary unqvz.txt)
echo "- unqvz peak RSS: $(($3 / 1024)) MiB (at most 96 MiB)"
case " $tools " in *" qvzd "*)
    echo "- qvz -d -c one core / all cores: $(paired qvzd1 qvzd) (at least 3)" ;; esac
case " $tools " in *" base2 "*)
    echo "- unqvz / the base unqvz, both on two cores: $(paired unqvz2 base2) (at most 1.0)" ;; esac
