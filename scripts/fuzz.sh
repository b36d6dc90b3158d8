#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang and libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer, runs each for SECONDS
# (default 75), as many at once as there are cores for, and fails on any
# finding: a crash, a violated property, a sanitizer report, a leak, a
# timeout or memory over the target's limit. Where the cores outnumber the
# targets, each target runs as several processes (libFuzzer's -jobs) that
# share its corpus, the cores shared out by the target's weight below; the
# number of inputs run is the sum over its processes.
#
#   bash scripts/fuzz.sh [SECONDS [TARGET...]]
#   bash scripts/fuzz.sh --check     # exit 0 when clang and libFuzzer are here
#
# New inputs go to BUILD/corpus/TARGET, never into fuzz/corpus; a finding
# is left in BUILD/artifacts/TARGET/ (BUILD is build-fuzz, or $FUZZ_BUILD).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

san="-fsanitize=address,undefined -fno-sanitize-recover=all"
if [ "${1:-}" = --check ]; then
    command -v clang++ >/dev/null 2>&1 || exit 1
    probe=$(mktemp -d)
    trap 'rm -rf "$probe"' EXIT
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
        >"$probe/t.cpp"
    clang++ -fsanitize=fuzzer $san "$probe/t.cpp" -o "$probe/t" >/dev/null 2>&1
    exit
fi
secs=${1:-75}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(dec dstream dpar container fname pack)
build=${FUZZ_BUILD:-build-fuzz}
case $build in /*) ;; *) build=$root/$build ;; esac
cores=$(nproc 2>/dev/null || echo 2)
mkdir -p "$build"

# The library gets the sanitizers and the coverage instrumentation; the
# targets link libFuzzer's main (fuzz/CMakeLists.txt). -O1 -g, and no
# NDEBUG.
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DUNQVZ_FUZZ=ON -DBUILD_TESTING=OFF \
    -DUNQVZ_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $san -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="$san" >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }
start=$(date +%s)
cmake --build "$build" -j "$cores" --target "${targets[@]/#/fuzz_}" >>"$build/build.log" 2>&1 ||
    { tail -50 "$build/build.log"; exit 1; }
echo "built in $(($(date +%s) - start)) s"

# Per target: the longest input, and memory. The container target may hold
# both of a header's buffers, 0x40000000 bytes each, and no more: one
# allocation of 1 GiB passes (libFuzzer stops at 1025 MiB and above), and
# the two with the sanitizers' own memory stay below 3 GiB.
opts_dec="-max_len=16384 -malloc_limit_mb=64"
opts_dstream="-max_len=16384 -malloc_limit_mb=64"
opts_dpar="-max_len=16384 -malloc_limit_mb=64"
opts_container="-max_len=8192 -malloc_limit_mb=1025 -rss_limit_mb=3072"
opts_fname="-max_len=600 -malloc_limit_mb=16"
opts_pack="-max_len=4096 -malloc_limit_mb=256"

# Shares of the cores: the decoder targets run the most code per input and
# guard the most, the stream decoder and the parallel one the newest.
weight_dec=4
weight_dstream=5
weight_dpar=4
weight_container=2
weight_fname=2
weight_pack=2
total=0
for t in "${targets[@]}"; do
    w=weight_$t
    total=$((total + ${!w:-1}))
done
for t in "${targets[@]}"; do
    w=weight_$t
    n=1
    [ "$cores" -lt ${#targets[@]} ] || n=$((cores * ${!w:-1} / total))
    [ "$n" -ge 1 ] || n=1
    eval "workers_$t=$n"
done

run() {
    local t=$1 opts=opts_$1 n=workers_$1 rc=0
    rm -rf "$build/run/$t"
    mkdir -p "$build/corpus/$t" "$build/artifacts/$t" "$build/tmp/$t" "$build/run/$t"
    # Each process logs to fuzz-JOB.log in the working directory. The
    # container target writes its files under TMPDIR; its messages go to
    # stdout, closed here (-close_fd_mask=1).
    (cd "$build/run/$t" && TMPDIR=$build/tmp/$t UBSAN_OPTIONS=print_stacktrace=1 \
        "$build/fuzz/fuzz_$t" ${!opts} -max_total_time="$secs" -timeout=30 \
        -jobs="${!n}" -workers="${!n}" \
        -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
        "$build/corpus/$t" "$root/fuzz/corpus/$t") >"$build/$t.log" 2>&1 || rc=$?
    echo $rc >"$build/$t.rc"
}

echo "fuzzing ${targets[*]} for $secs s each on $cores cores"
busy=0
for t in "${targets[@]}"; do
    n=workers_$t
    rm -f "$build/$t.rc"
    # Wait for cores to be free, counting those of the targets still running.
    while [ "$busy" -gt 0 ] && [ $((busy + ${!n})) -gt "$cores" ]; do
        wait -n || true
        busy=0
        for u in "${targets[@]}"; do
            m=workers_$u
            [ -e "$build/$u.started" ] && [ ! -e "$build/$u.rc" ] && busy=$((busy + ${!m}))
        done
    done
    touch "$build/$t.started"
    busy=$((busy + ${!n}))
    run "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
    n=workers_$t
    rm -f "$build/$t.started"
    rc=$(cat "$build/$t.rc" 2>/dev/null || echo '?')
    execs=0
    for log in "$build/run/$t"/fuzz-*.log; do
        [ -e "$log" ] || continue
        e=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
        execs=$((execs + ${e:-0}))
    done
    if [ "$rc" = 0 ]; then
        procs="${!n} processes"
        [ "${!n}" != 1 ] || procs="1 process"
        printf '%-10s ok      %12s executions in %s\n' "$t" "$execs" "$procs"
    else
        printf '%-10s FAILED  (exit %s), %s executions, logs in %s\n' "$t" "$rc" "$execs" \
            "$build/run/$t"
        tail -20 "$build/$t.log"
        # The processes that found something; every log when none says so.
        found=$(grep -l -E 'ERROR|SUMMARY|property violated|Test unit written|deadly signal' \
            "$build/run/$t"/fuzz-*.log 2>/dev/null || true)
        for log in ${found:-"$build/run/$t"/fuzz-*.log}; do
            echo "== $log"
            tail -60 "$log"
        done
        ls -l "$build/artifacts/$t/"
        failed=1
    fi
done
exit $failed
