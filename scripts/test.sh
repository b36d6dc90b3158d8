#!/usr/bin/env bash
# Builds everything and runs every test: the plain build of the tools and
# its packages, the native build with its unit and end-to-end tests (once
# more under valgrind when it is installed), the WebAssembly module and its
# npm package with their tests in Node and the page with its test in a
# headless Chromium, the same native build under
# AddressSanitizer and UndefinedBehaviorSanitizer and under ThreadSanitizer,
# each fuzz target for a bounded time when clang is installed, then the
# Windows build (mingw-w64) and its .zip, whose tests run under wine when it
# is installed. Warnings are errors in every build.
#
# First it installs what the tests need where it can (root and apt-get,
# scripts/deps.sh); what it cannot install it names, with the tests that go
# without it.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/deps.sh
# Without GoogleTest or Python the presets would refuse to configure.
require=()
if [ ! -f /usr/include/gtest/gtest.h ] || ! command -v python3 >/dev/null 2>&1; then
    echo "GoogleTest or Python 3 missing: unit or end-to-end tests skipped"
    require=(-DUNQVZ_REQUIRE_TESTS=OFF)
fi

# The README's first command: the tools and the library, built without
# looking for anything that only the tests and benchmarks use; then its
# packages (.tar.gz, .deb), their contents and the .deb in a staging root.
cmake -S . -B build-plain -DUNQVZ_WERROR=ON >/dev/null
if grep -E '(^|_)(GTest|GTEST|Python3?|LZ4|ZLIB|LIBDEFLATE)[A-Za-z0-9_]*:' build-plain/CMakeCache.txt; then
    echo "a plain build looks for a test or benchmark dependency"
    exit 1
fi
cmake --build build-plain --parallel "$jobs"
for d in tests fuzz bench; do
    [ ! -e "build-plain/$d" ] || { echo "a plain build builds $d/"; exit 1; }
done
bash scripts/test_packages.sh build-plain

cmake --preset release "${require[@]}"
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

# The library as a WebAssembly module, its npm package and the page,
# tested in Node and in a headless Chromium against the release build's
# programs; where node, npm or the browser is missing their tests say so
# and skip.
wasm_cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -n "$wasm_cxx" ] && echo '#include <atomic>
int f() { return 1; }' | "$wasm_cxx" --target=wasm32-wasi -x c++ - -nostartfiles -Wl,--no-entry \
        -o /dev/null 2>/dev/null; then
    cmake --preset wasm
    cmake --build --preset wasm -j "$jobs"
    ctest --preset wasm -j "$jobs"
else
    echo "clang for wasm32-wasi not found: WebAssembly build skipped" \
         "(apt-get install clang lld wasi-libc libc++-14-dev-wasm32 libclang-rt-14-dev-wasm32)"
fi

cmake --preset sanitize "${require[@]}"
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"

# The tools run several threads: the whole suite under ThreadSanitizer.
cmake --preset tsan "${require[@]}"
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

# Each fuzz target for a bounded time (FUZZ_SECONDS, 75 by default), where
# clang and its libFuzzer runtime are installed.
if bash scripts/fuzz.sh --check; then
    bash scripts/fuzz.sh "${FUZZ_SECONDS:-75}"
else
    echo "clang with libFuzzer not found: fuzzing skipped (apt-get install clang and the libclang-rt-N-dev of its version)"
fi

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
    echo "mingw-w64 not found: Windows build skipped" \
         "(apt-get install g++-mingw-w64-x86-64 wine64 locales)"
    exit 0
fi
cmake --preset windows "${require[@]}"
cmake --build --preset windows -j "$jobs"
bash scripts/test_packages.sh build-win

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
if [ ! -x "$wine" ]; then
    echo "wine64 not found: Windows tests skipped (apt-get install wine64 locales)"
    exit 0
fi
# One wine server for the whole run, started away from this script's pipes
# and stopped on every way out.
winerun=(sh cmake/wine-run.sh build-win/wine)
trap '"${winerun[@]}" stop' EXIT
"${winerun[@]}" start
ctest --preset windows -j "$jobs"
