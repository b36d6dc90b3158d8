#!/bin/sh
# The trade-off picture: compression ratio against packing speed and against
# unpacking speed, for every level of qvz beside lz4, zstd, pigz and xz, on
# the mix part of the corpus (bench/make_corpus.sh), drawn with gnuplot.
# Each runs at its best thread setting: qvz on every core (its default),
# zstd -T0, xz -T0, pigz (every core by default), and lz4 -T0 where lz4 has
# -T (from 1.10; one thread before).
#
#   sh bench/plot_tradeoff.sh [--out DIR] [--work DIR] [--mib N]
#                             [--rounds R] [--unpack-rounds U]
#                             [--unqvz PATH] [--qvz PATH] [--quick]
#   sh bench/plot_tradeoff.sh --replot [--out DIR] [--work DIR]
#
#   --out DIR   where tradeoff.svg and tradeoff.dat go (default: the work
#               directory); `--out bench/` regenerates the project's picture
#   --work DIR  scratch space on a disk (default ./tradeoff-work): the
#               corpus, the packed files and the unpacked outputs
#   --mib N     input size in MiB (default 100: all of mix.dat)
#   --rounds R  packing runs per command (default 3); speeds are medians
#   --unpack-rounds U  unpacking runs per command (default 3R: they are
#               short, and on a shared machine their times spread widely)
#   --quick     a few levels only (qvz 1 6 9, lz4 1 9, zstd 1 3 19,
#               pigz 1 6 9, xz 1 6), for a smoke test
#   --replot    measure nothing: draw DIR/tradeoff.svg again from the
#               numbers in DIR/tradeoff.dat
#
# Everything reads the input from and writes its output to files on the same
# disk, none to /dev/null:
#   packing    qvz -N -c mix.dat > mix.qvz    lz4 -N -c mix.dat > mix.lz4
#              zstd -T0 -N -c mix.dat > mix.zst   pigz -N -c mix.dat > mix.gz
#              xz -T0 -N -c mix.dat > mix.xz
#   unpacking  (in a scratch directory, each writing the file mix.dat)
#              unqvz ../mix.qvz (see unpack_qvz below)
#              lz4 -d -c ../mix.lz4 > mix.dat, zstd -T0 -d -c ../mix.zst > mix.dat,
#              pigz -d -c ../mix.gz > mix.dat, xz -T0 -d -c ../mix.xz > mix.dat
# Before each run the previous output is removed and `sync` writes back
# what is pending, untimed. Every unpacked output is compared with the
# input. Each command takes turns with a reference, qvz at its default level
# -6 (for unpacking: unqvz on a -6 container), A B A B ...; the paired
# ratio is the median over the pairs of reference time / command time, so
# below 1 the reference is faster. The reference's own spread over the whole
# run shows how steady the machine was.
#
# Speeds are MB/s of input, 10^6 bytes of the unpacked data per second of
# wall time (`date +%s.%N`); CPU time (user + sys, /usr/bin/time) is in the
# data file too. Ratio = input bytes / packed file bytes (headers included).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
unqvz=$here/../build/unqvz
qvz=$here/../build/qvz
work=tradeoff-work
out=
mib=100
rounds=3
urounds=
quick=0
replot=0
while [ $# -gt 0 ]; do
    case $1 in
        --out) out=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --mib) mib=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --unpack-rounds) urounds=$2; shift 2 ;;
        --unqvz) unqvz=$2; shift 2 ;;
        --qvz) qvz=$2; shift 2 ;;
        --quick) quick=1; shift ;;
        --replot) replot=1; shift ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

die() { echo "plot_tradeoff: $*" >&2; exit 1; }

# 77: skipped, for a test that runs this script
needs=gnuplot
[ "$replot" = 1 ] || needs="lz4 zstd pigz xz gnuplot"
for t in $needs; do
    command -v "$t" >/dev/null 2>&1 || { echo "plot_tradeoff: needs $t" >&2; exit 77; }
done
if [ "$replot" = 0 ]; then
[ -x /usr/bin/time ] || { echo "plot_tradeoff: needs /usr/bin/time (apt-get install time)" >&2; exit 77; }
[ -x "$unqvz" ] || { echo "plot_tradeoff: no unqvz at $unqvz (--unqvz PATH)" >&2; exit 2; }
[ -x "$qvz" ] || { echo "plot_tradeoff: no qvz at $qvz (--qvz PATH)" >&2; exit 2; }
fi
case $mib in ''|*[!0-9]*|0) echo "plot_tradeoff: --mib needs a number above 0" >&2; exit 2 ;; esac
case $rounds in ''|*[!0-9]*|0) echo "plot_tradeoff: --rounds needs a number above 0" >&2; exit 2 ;; esac
[ -n "$urounds" ] || urounds=$((3 * rounds))
case $urounds in ''|*[!0-9]*|0) echo "plot_tradeoff: --unpack-rounds needs a number above 0" >&2; exit 2 ;; esac

mkdir -p "$work"
work=$(cd "$work" && pwd)
[ -n "$out" ] || out=$work
mkdir -p "$out"
out=$(cd "$out" && pwd)
case $(stat -f -c %T "$work") in
    tmpfs|ramfs) echo "plot_tradeoff: warning: $work is not on a disk" >&2 ;;
esac

if [ "$quick" = 1 ]; then
    levels_qvz="1 6 9" levels_lz4="1 9" levels_zstd="1 3 19" levels_pigz="1 6 9" levels_xz="1 6"
else
    levels_qvz=$(seq 1 9) levels_lz4=$(seq 1 12) levels_zstd=$(seq 1 19) levels_pigz=$(seq 1 9)
    levels_xz=$(seq 0 9)
fi
tools="qvz lz4 zstd pigz xz"
# lz4 on every core where it can (-T, from 1.10)
lz4t=
! lz4 -h 2>&1 | grep -q -- '-T#' || lz4t=-T0

cd "$work"
if [ "$replot" = 0 ]; then  # measuring, up to the else below
unqvz=$(cd "$(dirname "$unqvz")" && pwd)/$(basename "$unqvz")
qvz=$(cd "$(dirname "$qvz")" && pwd)/$(basename "$qvz")

# --- the input -------------------------------------------------------------------
rm -rf corpus scratch mix.* ref.* times.txt
sh "$here/make_corpus.sh" corpus $(( (mib + 1) / 2 )) >/dev/null
head -c $((mib * 1048576)) corpus/mix.dat > mix.dat
rm -rf corpus
input=$(wc -c < mix.dat)
[ "$input" -eq $((mib * 1048576)) ] || die "the corpus is short: $input bytes"
mkdir scratch

# measure STDOUT-FILE COMMAND...: one run in the current directory; sets W
# (wall seconds) and C (user + sys seconds).
measure() {
    o=$1; shift
    t0=$(date +%s.%N)
    /usr/bin/time -f '%U %S' -o "$work/cpu.txt" "$@" > "$o" 2> "$work/err.txt" ||
        { cat "$work/err.txt" >&2; die "failed: $*"; }
    t1=$(date +%s.%N)
    set -- $(awk -v a="$t0" -v b="$t1" 'NR == 1 { printf "%.4f %.2f", b - a, $1 + $2 }' "$work/cpu.txt")
    W=$1 C=$2
}

ext_of() {
    case $1 in qvz) echo qvz ;; lz4) echo lz4 ;; zstd) echo zst ;; pigz) echo gz ;; xz) echo xz ;; esac
}

# pack TOOL LEVEL NAME: NAME.EXT from mix.dat, in $work
pack() {
    rm -f "$3.$(ext_of "$1")"
    sync
    case $1 in
        qvz) measure "$3.qvz" "$qvz" "-$2" -c mix.dat ;;
        lz4) measure "$3.lz4" lz4 $lz4t "-$2" -c mix.dat ;;
        zstd) measure "$3.zst" zstd -T0 "-$2" -q -c mix.dat ;;
        pigz) measure "$3.gz" pigz "-$2" -c mix.dat ;;
        xz) measure "$3.xz" xz -T0 "-$2" -c mix.dat ;;
    esac
}

# ---------------------------------------------------------------------------
# THE UNPACKING COMMAND OF QVZ CONTAINERS: the one place where it is chosen.
# Runs in scratch/ and must leave the unpacked file NAME.dat there. unqvz
# names its output after the container and the stored extension (dat).
# Once the packer has a -d option, this may become e.g.
#     measure NAME.dat "$qvz" -d -c "../NAME.qvz"
unpack_qvz() {
    measure "$work/unqvz.log" "$unqvz" "../$1.qvz"
    grep -q "^Success > " "$work/unqvz.log" || { cat "$work/unqvz.log" >&2; die "unqvz failed on $1.qvz"; }
}
# ---------------------------------------------------------------------------

# unpack TOOL NAME: scratch/NAME.dat from NAME.EXT, checked against mix.dat
unpack() {
    rm -f "scratch/$2.dat"
    sync
    cd scratch
    case $1 in
        qvz) unpack_qvz "$2" ;;
        lz4) measure "$2.dat" lz4 $lz4t -d -c "../$2.lz4" ;;
        zstd) measure "$2.dat" zstd -T0 -d -q -c "../$2.zst" ;;
        pigz) measure "$2.dat" pigz -d -c "../$2.gz" ;;
        xz) measure "$2.dat" xz -T0 -d -c "../$2.xz" ;;
    esac
    cd "$work"
    cmp -s "scratch/$2.dat" mix.dat || die "$1: scratch/$2.dat differs from the input"
}

# The reference container for the unpacking pairs.
"$qvz" -6 -c mix.dat > ref.qvz

# times.txt: tool level packed-bytes pack|unpack wall cpu ref-wall ref-cpu
: > times.txt
for tool in $tools; do
    eval "levels=\$levels_$tool"
    for l in $levels; do
        r=0
        while [ $r -lt "$rounds" ]; do
            pack "$tool" "$l" mix; w=$W c=$C
            pack qvz 6 ref
            sz=$(wc -c < "mix.$(ext_of "$tool")")
            echo "$tool $l $sz pack $w $c $W $C" >> times.txt
            r=$((r + 1))
        done
        r=0
        while [ $r -lt "$urounds" ]; do
            unpack "$tool" mix; w=$W c=$C
            unpack qvz ref
            echo "$tool $l $sz unpack $w $c $W $C" >> times.txt
            r=$((r + 1))
        done
        rm -f "mix.$(ext_of "$tool")" scratch/mix.dat
        sync
        echo "$tool -$l done" >&2
    done
done
rm -rf scratch ref.qvz

# --- the data file ------------------------------------------------------------------
version() { # "lz4 v1.9.4" from the banner
    echo "$1 $("$1" --version 2>&1 | head -n 1 | grep -o 'v[0-9][0-9.]*' | head -n 1)"
}
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
{
    echo "# Compression ratio and speeds on mix.dat of bench/make_corpus.sh, $input bytes,"
    echo "# made by bench/plot_tradeoff.sh on $(date -u +%Y-%m-%d), ${cpu:-unknown CPU}, $(nproc) cores;"
    echo "# $("$qvz" -V 2>&1 | head -n 1); $(version lz4)${lz4t:+ $lz4t}; $(version zstd) -T0; $(pigz --version 2>&1 | head -n 1); $(xz --version | head -n 1) -T0."
    echo "# Medians of $rounds packing and $urounds unpacking runs, wall time; MB/s = 10^6 input bytes per second."
    echo "# Paired: median of reference time / this time, the reference being qvz -6"
    echo "# (unpacking: unqvz on a -6 container) run right after; below 1 the reference is faster."
    echo "# One block per tool (gnuplot index 0 qvz, 1 lz4, 2 zstd, 3 pigz, 4 xz)."
    echo "# tool level ratio pack_MBps unpack_MBps packed_bytes pack_s unpack_s pack_cpu_s unpack_cpu_s paired_pack paired_unpack"
    for tool in $tools; do
        awk -v tool="$tool" -v input="$input" '
            function median(a, n,   i, j, t) {
                for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
                return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
            }
            $1 == tool {
                l = $2; if (!(l in seen)) { seen[l] = 1; order[++nl] = l }
                size[l] = $3; k = l SUBSEP $4; n[k]++
                w[k, n[k]] = $5; c[k, n[k]] = $6; p[k, n[k]] = ($5 > 0 ? $7 / $5 : 0)
            }
            END {
                for (i = 1; i <= nl; i++) {
                    l = order[i]
                    for (kind = 0; kind < 2; kind++) {
                        k = l SUBSEP (kind ? "unpack" : "pack")
                        delete a1; delete a2; delete a3
                        for (j = 1; j <= n[k]; j++) { a1[j] = w[k, j]; a2[j] = c[k, j]; a3[j] = p[k, j] }
                        mw[kind] = median(a1, n[k]); mc[kind] = median(a2, n[k]); mp[kind] = median(a3, n[k])
                    }
                    printf "%s %d %.4f %.2f %.2f %d %.4f %.4f %.2f %.2f %.3f %.3f\n", tool, l,
                        input / size[l], input / 1e6 / mw[0], input / 1e6 / mw[1], size[l],
                        mw[0], mw[1], mc[0], mc[1], mp[0], mp[1]
                }
                printf "\n\n"
            }' times.txt
    done
} > "$out/tradeoff.dat"
# one row per command, with a ratio and both speeds above 0
want=0
for tool in $tools; do
    eval "levels=\$levels_$tool"
    want=$((want + $(echo $levels | wc -w)))
done
awk -v want="$want" '!/^#/ && NF { n++; if (!($3 > 0 && $4 > 0 && $5 > 0 && $6 > 0)) bad++ }
    END { exit !(n == want && !bad) }' "$out/tradeoff.dat" ||
    die "$out/tradeoff.dat does not hold $want rows of positive numbers"

else
    # the numbers of an earlier run, from the data file's first lines
    [ -s "$out/tradeoff.dat" ] || die "no $out/tradeoff.dat to draw"
    input=$(sed -n '1s/.* \([0-9][0-9]*\) bytes,$/\1/p' "$out/tradeoff.dat")
    set -- $(sed -n 's/^# Medians of \([0-9]*\) packing and \([0-9]*\) unpacking runs.*/\1 \2/p' "$out/tradeoff.dat")
    [ -n "$input" ] && [ $# -eq 2 ] || die "$out/tradeoff.dat has not the header that this script writes"
    rounds=$1 urounds=$2
fi

# --- the picture ---------------------------------------------------------------------
# Plain SVG, no fonts or bitmaps embedded. The commands stay in the work
# directory (tradeoff.gp), for drawing the picture again or otherwise.
cat > "$work/tradeoff.gp" <<EOF
set terminal svg size 1200,560 dynamic font 'sans,12' background '#ffffff'
set output '$out/tradeoff.svg'
set datafile commentschars '#'
set logscale x
set grid xtics ytics lc rgb '#dddddd'
set ylabel 'ratio (input / packed)'
set key inside top right box opaque
set offsets 0, 0, graph 0.25, 0
set style line 1 lc rgb '#d62728' pt 7 ps 0.8 lw 1.5
set style line 2 lc rgb '#1f77b4' pt 5 ps 0.7 lw 1.2
set style line 3 lc rgb '#2ca02c' pt 9 ps 0.8 lw 1.2
set style line 4 lc rgb '#9467bd' pt 11 ps 0.8 lw 1.2
set style line 5 lc rgb '#ff7f0e' pt 13 ps 0.8 lw 1.2
f = '$out/tradeoff.dat'
# One block of the data, one line style and one name per tool, in this order.
packers = '"qvz (every core)" "lz4${lz4t:+ $lz4t}" "zstd -T0" "pigz" "xz -T0"'
unpackers = '"unqvz (of qvz -N)" "lz4 -d" "zstd -T0 -d" "pigz -d" "xz -T0 -d"'
set multiplot layout 1,2 title "mix.dat, $((input / 1048576)) MiB (system headers and shared libraries), medians of $rounds / $urounds runs, files on disk; labels are levels"
set xlabel 'packing speed, MB/s of input (log scale)'
set title 'ratio vs packing speed'
plot for [i=0:4] f index i using 4:3 with linespoints ls i+1 title word(packers, i+1), \
     for [i=0:4] f index i using 4:3:2 with labels offset char 0.6,0.6 font ',9' tc ls i+1 notitle
set xlabel 'unpacking speed, MB/s of input (log scale)'
set title 'ratio vs unpacking speed'
plot for [i=0:4] f index i using 5:3 with points ls i+1 title word(unpackers, i+1), \
     for [i=0:4] f index i using 5:3:2 with labels offset char 0.6,0.6 font ',9' tc ls i+1 notitle
unset multiplot
EOF
gnuplot "$work/tradeoff.gp"
[ -s "$out/tradeoff.svg" ] || die "gnuplot wrote no picture"
grep -q '</svg>' "$out/tradeoff.svg" || die "$out/tradeoff.svg is cut short"

# --- the table on stdout -----------------------------------------------------------------
echo "mix.dat: $input bytes; medians of $rounds packing and $urounds unpacking runs; paired = qvz -6 time / this time"
echo
echo "| tool | level | ratio | pack MB/s | unpack MB/s | paired pack | paired unpack |"
echo "|---|---|---|---|---|---|---|"
awk '!/^#/ && NF { printf "| %s | -%d | %.3f | %.1f | %.0f | %.2f | %.2f |\n", $1, $2, $3, $4, $5, $11, $12 }' "$out/tradeoff.dat"
# the spread of the reference over the run
[ "$replot" = 1 ] || awk '$4 == "pack" { p[++np] = $7 } $4 == "unpack" { u[++nu] = $7 }
     function span(a, n,   i, lo, hi) { lo = hi = a[1]; for (i = 2; i <= n; i++) { if (a[i] < lo) lo = a[i]; if (a[i] > hi) hi = a[i] }
                                         return sprintf("%.3f..%.3f s", lo, hi) }
     END { printf "\nreference over the run: qvz -6 packing %s (%d runs), unqvz unpacking %s (%d runs)\n", span(p, np), np, span(u, nu), nu }' times.txt
echo "wrote $out/tradeoff.dat and $out/tradeoff.svg"
