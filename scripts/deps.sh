#!/usr/bin/env bash
# What the tests need, on a Debian machine: installs what is missing when it
# runs as root and apt-get is there, and otherwise says what is missing and
# which tests go without it. The build itself needs only a C++17 compiler
# and CMake.
#
#   bash scripts/deps.sh          # install what is missing (as root)
#   bash scripts/deps.sh --check  # only report
set -uo pipefail

need=()      # packages to install
why=()       # what each one is for
want() { need+=("$1"); why+=("$2"); }

command -v cmake >/dev/null 2>&1 || want cmake "the build"
command -v g++ >/dev/null 2>&1 || want g++ "the build"
command -v python3 >/dev/null 2>&1 || want python3 "the end-to-end tests"
[ -f /usr/include/gtest/gtest.h ] || want libgtest-dev "the unit tests"
command -v valgrind >/dev/null 2>&1 || want valgrind "the end-to-end suite under valgrind"
# The fuzz targets: clang and the runtime of that same clang, which holds
# libFuzzer.
command -v clang++ >/dev/null 2>&1 || want clang "fuzzing"
clang_major=$( (clang++ --version 2>/dev/null || true) | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
if ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1; then
    want "libclang-rt-${clang_major:-14}-dev" "fuzzing"
fi
# The WebAssembly module: that clang's wasm-ld, its wasm32 C++ headers and
# builtins, and wasi-libc; node and npm for its package and tests.
v=${clang_major:-14}
[ -x "/usr/lib/llvm-$v/bin/wasm-ld" ] || want "lld-$v" "the WebAssembly module"
[ -f /usr/include/wasm32-wasi/stdlib.h ] || want wasi-libc "the WebAssembly module"
[ -f "/usr/lib/llvm-$v/include/wasm32-wasi/c++/v1/atomic" ] || want "libc++-$v-dev-wasm32" "the WebAssembly module"
ls /usr/lib/llvm-"$v"/lib/clang/*/lib/wasi/libclang_rt.builtins-wasm32.a >/dev/null 2>&1 ||
    want "libclang-rt-$v-dev-wasm32" "the WebAssembly module"
command -v node >/dev/null 2>&1 || want nodejs "the JavaScript package's tests"
command -v npm >/dev/null 2>&1 || want npm "the JavaScript package and its tests"
# The page's test in a browser: Debian's Chromium, without a desktop
# (chromium-headless-shell; chromium where a release lacks it, chosen
# once the package lists are fresh), and Japanese glyphs for its
# screenshot.
{ dpkg -L chromium-headless-shell chromium 2>/dev/null || true; } | grep -Eq '/chromium/chromium(-headless-shell)?$' ||
    want chromium-headless-shell "the page's test in a browser"
[ -f /usr/share/fonts/opentype/ipafont-gothic/ipag.ttf ] || { fc-list :lang=ja 2>/dev/null || true; } | grep -q . ||
    want fonts-ipafont-gothic "the page's screenshot (Japanese text)"
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || want g++-mingw-w64-x86-64 "the Windows build"
command -v wine64 >/dev/null 2>&1 || [ -x /usr/lib/wine/wine64 ] || want wine64 "the Windows tests"
[ -f /usr/share/i18n/locales/ja_JP ] || want locales "the Windows tests (code page 932)"
command -v groff >/dev/null 2>&1 || want groff-base "the manual pages' check and their text in the .zip"
[ -f /usr/share/bash-completion/bash_completion ] || want bash-completion "the completion's test"
command -v dpkg-buildpackage >/dev/null 2>&1 || want dpkg-dev "the Debian packages"
command -v dh >/dev/null 2>&1 || want debhelper "the Debian packages"
command -v lintian >/dev/null 2>&1 || want lintian "the Debian packages' check"
# A case-folding directory over FUSE, served by the system's Python.
/usr/bin/python3 -c 'import fusepy' >/dev/null 2>&1 || want python3-fusepy "the case-folding directory case"
command -v pkg-config >/dev/null 2>&1 || want pkg-config "the installed library's check"
# the benchmarks' comparisons and timer, which their tests run once
[ -f /usr/include/lz4.h ] || want liblz4-dev "the decode benchmark beside LZ4"
[ -f /usr/include/zlib.h ] || want zlib1g-dev "the benchmarks beside zlib"
[ -f /usr/include/libdeflate.h ] || want libdeflate-dev "the decode benchmark beside libdeflate"
[ -x /usr/bin/time ] || want time "the whole-tool benchmarks"
for tool in lz4 zstd gzip; do
    command -v $tool >/dev/null 2>&1 || want $tool "the folder benchmark's check"
done
command -v pigz >/dev/null 2>&1 || want pigz "the trade-off benchmark's check"
command -v xz >/dev/null 2>&1 || want xz-utils "the trade-off benchmark's check"
command -v gnuplot >/dev/null 2>&1 || want gnuplot-nox "the trade-off benchmark's check"

if [ ${#need[@]} -eq 0 ]; then
    exit 0
fi
if [ "${1:-}" != --check ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing: ${need[*]}"
    if apt-get update -qq; then
        for k in "${!need[@]}"; do
            if [ "${need[$k]}" = chromium-headless-shell ] && ! apt-cache show chromium-headless-shell >/dev/null 2>&1; then
                need[$k]=chromium
            fi
        done
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" &&
            exit 0
    fi
    echo "apt-get failed: going on without them"
fi
echo "missing (not root, no apt-get, or --check), so these go untested:"
for k in "${!need[@]}"; do
    printf '  %-26s %s\n' "${need[$k]}" "${why[$k]}"
done
exit 0
