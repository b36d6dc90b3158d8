#!/bin/sh
# Folder benchmark: unpacking a folder of many real files, as a user sees it.
#
#   sh bench/bench_folder.sh [--unqvz PATH] [--qvz PATH] [--work DIR]
#                            [--files N] [--rounds R] [--quick]
#
# The folder (built afresh in DIR/raw on every run, the same on the same
# machine): the first 2400 C headers of /usr/include in byte order, then the
# regular files named *.so* of /usr/lib/x86_64-linux-gnu over 8 KiB, up to
# 566 of them in byte order (symlinks and unreadable files left out; fewer
# where the machine has fewer). About 700 MB here. Each is copied under a
# flat counter name, 00001.h ... 02401.so ..., which every tool accepts and
# which is what unqvz restores (BASE.EXT from the header).
#   --files N   N files in all instead of 2966, headers and shared objects
#               in the same proportion
#   --quick     a tiny folder for a smoke test: 30 headers and 10 shared
#               objects of at most 256 KiB
#   --rounds R  timed rounds (default 5)
#   --work DIR  where everything goes (default ./bench-folder); nothing is
#               written outside it. It must be on an ordinary disk, not tmpfs.
#   --unqvz PATH, --qvz PATH  the tools (default build/unqvz, build/qvz of
#               this checkout)
#
# Each file is packed on its own, into a directory per format:
#   qvz/N.qvz (qvz at its default level), lz4/F.lz4 (lz4 -1),
#   zst/F.zst (zstd -3), gz/F.gz (gzip -6)
# Then, after one untimed run of each command whose outputs are compared
# byte for byte with the folder, R rounds in which the commands take turns
# (unqvz, lz4, zstd, gzip, cp, unqvz, ...). Every run writes into a fresh
# directory DIR/run on the same disk, with one process for all the files:
#   unqvz '../qvz/*.qvz'                                 (in DIR/run)
#   lz4 -d -m -f -q *.lz4                                (in DIR/run)
#   zstd -d -f -q --output-dir-flat . ../zst/*.zst       (in DIR/run)
#   gzip -d -k -f -q *.gz                                (in DIR/run)
#   cp ../raw/* .                                        (in DIR/run)
# lz4 -m and gzip write beside their inputs and have no output directory,
# so before their runs DIR/run gets hard links to the compressed files
# (untimed); every command thus writes the same files, under the same names,
# into a directory that holds none of them yet. Outputs go to the page cache
# as for any user; before each run the previous outputs are removed and
# `sync` writes back what is pending, neither of them timed.
#
# Wall time from `date +%s.%N` around the command, CPU time (user + sys)
# from /usr/bin/time. Prints the medians and, per round, the paired ratios
# unqvz / other, as a Markdown table. Each round also checks the count and
# total size of the outputs, and that unqvz reports `Success >` for every
# container and no failure. Exit status 77 when a peer tool or
# /usr/bin/time is missing, 1 when an output is wrong.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
unqvz=$here/../build/unqvz
qvz=$here/../build/qvz
work=bench-folder
rounds=5
files=
quick=0
while [ $# -gt 0 ]; do
    case $1 in
        --unqvz) unqvz=$2; shift 2 ;;
        --qvz) qvz=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --files) files=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --quick) quick=1; shift ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

die() { echo "bench_folder: $*" >&2; exit 1; }

# 77: skipped, for the test that runs this script
for t in lz4 zstd gzip cp; do
    command -v "$t" >/dev/null 2>&1 || { echo "bench_folder: needs $t" >&2; exit 77; }
done
[ -x /usr/bin/time ] || { echo "bench_folder: needs /usr/bin/time (apt-get install time)" >&2; exit 77; }
[ -x "$unqvz" ] || { echo "bench_folder: no unqvz at $unqvz (--unqvz PATH)" >&2; exit 2; }
[ -x "$qvz" ] || { echo "bench_folder: no qvz at $qvz (--qvz PATH)" >&2; exit 2; }
case $rounds in ''|*[!0-9]*|0) echo "bench_folder: --rounds needs a number above 0" >&2; exit 2 ;; esac
unqvz=$(cd "$(dirname "$unqvz")" && pwd)/$(basename "$unqvz")
qvz=$(cd "$(dirname "$qvz")" && pwd)/$(basename "$qvz")

n_h=2400
n_so=566
so_max=1073741824
if [ "$quick" = 1 ]; then
    n_h=30 n_so=10 so_max=262144
fi
if [ -n "$files" ]; then
    case $files in ''|*[!0-9]*|0) echo "bench_folder: --files needs a number above 0" >&2; exit 2 ;; esac
    total=$((n_h + n_so))
    n_h=$(( (files * n_h + total / 2) / total ))
    n_so=$((files - n_h))
fi

mkdir -p "$work"
work=$(cd "$work" && pwd)
fstype=$(stat -f -c %T "$work")
case $fstype in
    tmpfs|ramfs)
        if [ "$quick" = 1 ]; then
            echo "bench_folder: warning: $work is on $fstype, not a disk" >&2
        else
            die "$work is on $fstype; give --work a directory on a disk"
        fi ;;
esac
cd "$work"
rm -rf raw qvz lz4 zst gz run times
mkdir raw qvz lz4 zst gz times

# --- the folder -----------------------------------------------------------
# Source lists: regular, readable, non-empty files (an empty one could not
# be packed; /usr/include has none among the first 2400 here).
find /usr/include -name '*.h' 2>/dev/null | LC_ALL=C sort | head -n "$n_h" |
    while IFS= read -r f; do
        [ -f "$f" ] && [ -r "$f" ] && [ -s "$f" ] && printf '%s\n' "$f"
    done > list-h.txt || true
find /usr/lib/x86_64-linux-gnu -type f -name '*.so*' -printf '%s %p\n' 2>/dev/null |
    awk -v max="$so_max" '$1 > 8192 && $1 <= max { sub(/^[0-9]+ /, ""); print }' |
    LC_ALL=C sort | while IFS= read -r f; do
        [ -r "$f" ] && printf '%s\n' "$f"
    done | head -n "$n_so" > list-so.txt || true
got_h=$(wc -l < list-h.txt)
got_so=$(wc -l < list-so.txt)
[ "$got_h" -gt 0 ] || die "no headers found under /usr/include"
k=0
: > names.txt
while IFS= read -r f; do
    k=$((k + 1)); name=$(printf '%05d.h' "$k")
    cp "$f" "raw/$name" || die "cannot copy $f"
    echo "$name" >> names.txt
done < list-h.txt
while IFS= read -r f; do
    k=$((k + 1)); name=$(printf '%05d.so' "$k")
    cp "$f" "raw/$name" || die "cannot copy $f"
    echo "$name" >> names.txt
done < list-so.txt
nfiles=$k
bytes=$(cd raw && find . -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s }')

# --- packing, each file on its own, in parallel (untimed) ------------------
jobs=$(nproc 2>/dev/null || echo 4)
[ "$jobs" -gt 8 ] && jobs=8
pack() { # sh-code for one file "$f"
    xargs -P "$jobs" -n 64 sh -c "for f; do $1 || exit 255; done" sh < names.txt ||
        die "packing failed: $1"
}
export qvz
pack '"$qvz" -q -o "qvz/${f%.*}.qvz" "raw/$f"'
pack 'lz4 -1 -q -f "raw/$f" "lz4/$f.lz4"'
pack 'zstd -3 -q -f "raw/$f" -o "zst/$f.zst"'
pack 'gzip -6 -c "raw/$f" > "gz/$f.gz"'
dirbytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f", s }'; }
for d in qvz lz4 zst gz; do
    [ "$(find "$d" -type f | wc -l)" -eq "$nfiles" ] || die "$d/ does not hold $nfiles files"
done

# --- the commands ----------------------------------------------------------
# prepare TOOL: a fresh DIR/run (with hard links for lz4 and gzip); untimed.
prepare() {
    rm -rf run
    mkdir run
    case $1 in
        lz4) ln lz4/*.lz4 run/ ;;
        gzip) ln gz/*.gz run/ ;;
    esac
    sync
}
# run TOOL [over]: one run in DIR/run, appending "wall user sys" to
# times/TOOL.txt; with over, in DIR/run-TOOL over the outputs of its
# previous run (times/TOOL-over.txt). The arguments are expanded before the
# clock starts. unqvz's report goes to run.log (outside the directory), the
# peers' (quiet anyway) likewise.
run() {
    dir=run
    log=$1
    if [ "${2:-}" = over ]; then
        dir=run-$1
        log=$1-over
        mkdir -p "$dir"
        sync
    else
        prepare "$1"
    fi
    (
        cd "$dir"
        case $1 in
            unqvz) set -- "$unqvz" '../qvz/*.qvz' ;;
            lz4) set -- lz4 -d -m -f -q ./*.lz4 ;;
            zstd) set -- zstd -d -f -q --output-dir-flat . ../zst/*.zst ;;
            gzip) set -- gzip -d -k -f -q ./*.gz ;;
            cp) set -- cp ../raw/* . ;;
        esac
        t0=$(date +%s.%N)
        /usr/bin/time -f '%U %S' -o ../cpu.txt "$@" > ../run.log 2> ../run.err
        t1=$(date +%s.%N)
        echo "$t0 $t1" > ../wall.txt
    ) || { cat run.err >&2; die "$1 failed"; }
    read -r t0 t1 < wall.txt
    awk -v a="$t0" -v b="$t1" 'NR == 1 { printf "%.4f %.2f %.2f\n", b - a, $1, $2 }' cpu.txt >> "times/$log.txt"
}

# outputs TOOL: the restored files in DIR/run, without the hard links
outputs() {
    case $1 in
        lz4) find run -type f ! -name '*.lz4' ;;
        gzip) find run -type f ! -name '*.gz' ;;
        *) find run -type f ;;
    esac
}
# full check: the same names as raw/, each equal byte for byte
check_full() {
    outputs "$1" | sed 's|^run/||' | LC_ALL=C sort > got.txt
    LC_ALL=C sort names.txt | cmp -s - got.txt ||
        die "$1: the restored names differ from the folder's ($(wc -l < got.txt) files, $nfiles expected)"
    while IFS= read -r f; do
        cmp -s "raw/$f" "run/$f" || die "$1: run/$f differs from raw/$f"
    done < names.txt
}
# quick check of every round: count and total size
check_sum() {
    set -- "$1" $(outputs "$1" | xargs -r stat -c %s | awk '{ s += $1 } END { printf "%d %.0f", NR, s }')
    [ "$2" = "$nfiles" ] && [ "$3" = "$bytes" ] ||
        die "$1: $2 files of $3 bytes restored, $nfiles of $bytes expected"
}
check_report() {
    ok=$(grep -c '^Success > ' run.log || true)
    bad=$(grep -c '^Failure > ' run.log || true)
    [ "$ok" = "$nfiles" ] && [ "$bad" = 0 ] ||
        die "unqvz reported $ok successes and $bad failures for $nfiles containers"
}

tools="unqvz lz4 zstd gzip cp"
# one untimed run of each, checked file by file
for t in $tools; do
    run "$t"
    [ "$t" = unqvz ] && check_report
    check_full "$t"
done
rm -f times/*.txt

r=0
while [ $r -lt "$rounds" ]; do
    for t in $tools; do
        run "$t"
        [ "$t" = unqvz ] && check_report
        check_sum "$t"
    done
    r=$((r + 1))
done
rm -rf run
sync

# Over the outputs of a previous run: each command writes over what its
# last run left (a rename, or a truncation, replaces every file), after one
# untimed run that makes them.
over_tools="unqvz cp"
for t in $over_tools; do
    rm -rf "run-$t"
    run "$t" over
done
rm -f times/*-over.txt
r=0
while [ $r -lt "$rounds" ]; do
    for t in $over_tools; do
        run "$t" over
        [ "$t" = unqvz ] && check_report
    done
    r=$((r + 1))
done
for t in $over_tools; do
    [ "$(find "run-$t" -type f | wc -l)" = "$nfiles" ] || die "$t over: not $nfiles files"
done
rm -rf run-unqvz run-cp
sync

# --- the table ---------------------------------------------------------------
echo "folder: $nfiles files ($got_h headers, $got_so shared objects), $bytes bytes; outputs on $fstype"
printf 'packed:'
for d in qvz lz4 zst gz; do
    printf ' %s %s (%.3f)' "$d" "$(dirbytes "$d")" "$(echo "$bytes $(dirbytes "$d")" | awk '{ print $1 / $2 }')"
done
echo
echo "medians of $rounds rounds; ratios are unqvz's time / the command's, paired by round (below 1: unqvz is faster)"
echo
# table BASE TOOLS...: rows of each tool's times/TOOL$suffix.txt against unqvz's
table() {
suffix=$1
shift
echo "| command | wall s | (min..max) | CPU s | user + sys | MB/s | unqvz/this wall | unqvz/this CPU |"
echo "|---|---|---|---|---|---|---|---|"
for t in "$@"; do
    case $t in
        unqvz) label='`unqvz '"'"'../qvz/*.qvz'"'"'`' ;;
        lz4) label='`lz4 -d -m -f` (of `lz4 -1`)' ;;
        zstd) label='`zstd -d -f --output-dir-flat` (of `zstd -3`)' ;;
        gzip) label='`gzip -d -k -f` (of `gzip -6`)' ;;
        cp) label='`cp` of the raw files' ;;
    esac
    # columns: unqvz's wall user sys, then this command's
    paste -d ' ' "times/unqvz$suffix.txt" "times/$t$suffix.txt" | awk -v label="$label" -v bytes="$bytes" '
        function median(a, n,   i, j, t) {
            for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
            return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        { n++; w[n] = $4; u[n] = $5; s[n] = $6; c[n] = $5 + $6; rw[n] = $1 / $4
          if ($5 + $6 > 0) { m++; rc[m] = ($2 + $3) / ($5 + $6) }
          if (n == 1 || $4 < lo) lo = $4; if (n == 1 || $4 > hi) hi = $4 }
        END {
            mw = median(w, n)
            printf "| %s | %.3f | (%.3f..%.3f) | %.2f | %.2f + %.2f | %.0f | %.2f | %s |\n", label, mw, lo, hi,
                median(c, n), median(u, n), median(s, n),
                bytes / 1e6 / mw, median(rw, n), (m == n ? sprintf("%.2f", median(rc, m)) : "n/a")
        }'
done
}

echo "into a fresh directory:"
echo
table "" $tools
echo
echo "over the outputs of the previous run:"
echo
table "-over" $over_tools
