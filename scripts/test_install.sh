#!/usr/bin/env bash
# Installs a build into a staging root inside it (DESTDIR) and builds the C
# program of tests/consumer against what was installed, each way a user
# would: find_package(qvz) with the shared and with the static library, and
# pkg-config with each; runs each, and checks that the libraries export
# only qvz_ names and that nothing links the C++ runtime. Needs neither
# root nor the network.
#
#   bash scripts/test_install.sh [BUILD]     (default build, the release preset's)
#   bash scripts/test_install.sh BUILD ROOT PREFIX LIBDIR
#
# With ROOT, checks the tree that is already there (packages unpacked:
# scripts/test_packages.sh), installed for PREFIX with its libraries in
# PREFIX/LIBDIR, instead of installing BUILD; BUILD gives a place for the
# consumer's builds.
#
# Run it after the build: cmake --preset release && cmake --build --preset release
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
cmake=${CMAKE:-cmake}
fail() { echo "test_install: $*" >&2; exit 1; }
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
if [ $# -ge 2 ]; then
    [ $# -eq 4 ] || fail "usage: test_install.sh BUILD ROOT PREFIX LIBDIR"
    dest=$2 prefix=$3 libdir=$4
    case $dest in /*) ;; *) dest=$root/$dest ;; esac
    work=$build/consumer-staged
else
    if [ ! -f "$build/CMakeCache.txt" ]; then
        fail "no build in $build (cmake --preset release && cmake --build --preset release)"
    fi
    # lib, lib64 or lib/<multiarch>, as GNUInstallDirs chose for the build
    dest=$build/stage prefix=$(cached CMAKE_INSTALL_PREFIX) libdir=$(cached CMAKE_INSTALL_LIBDIR)
    libdir=${libdir:-lib}
    work=$build/consumer
fi
stage=$dest$prefix
lib=$stage/$libdir
rm -rf "$work"
mkdir -p "$work"
if [ $# -ge 2 ]; then
    echo "== the tree in $stage"
else
    rm -rf "$dest"
    echo "== install into $dest (DESTDIR), prefix $prefix"
    DESTDIR=$dest "$cmake" --install "$build" >"$work/install.log"
fi
for f in include/qvz/qvz.h "$libdir/libqvz.a" "$libdir/libqvz.so.1" "$libdir/libqvz.so" \
         "$libdir/cmake/qvz/qvzConfig.cmake" "$libdir/pkgconfig/qvz.pc" \
         share/bash-completion/completions/qvz; do
    [ -e "$stage/$f" ] || fail "$f was not installed"
done

echo "== only qvz_ names exported"
for f in "$lib/libqvz.a" "$lib/libqvz.so.1"; do
    flag=-g
    [ "${f%.a}" = "$f" ] && flag=-D
    others=$(nm $flag --defined-only "$f" | awk 'NF == 3 && $2 ~ /[A-Z]/ {print $3}' |
             grep -v '^qvz_' || true)
    [ -z "$others" ] || fail "$(basename "$f") exports names without qvz_: $(echo $others | head -c 300)"
    echo "$(basename "$f"): $(nm $flag --defined-only "$f" | awk 'NF == 3 && $2 ~ /[A-Z]/' | wc -l) names, all qvz_"
done
readelf -d "$lib/libqvz.so.1" | grep -q 'SONAME.*\[libqvz\.so\.1\]' || fail "libqvz.so.1 lacks its soname"

# The program must run and must not need the C++ runtime.
check() {
    LD_LIBRARY_PATH=$lib "$1" >/dev/null || fail "$1 failed"
    if readelf -d "$1" | grep -q 'NEEDED.*libstdc++'; then fail "$1 needs libstdc++"; fi
    if [ "$2" = static ] && readelf -d "$1" | grep -q 'NEEDED.*libqvz'; then
        fail "$1 links libqvz.so, not libqvz.a"
    fi
    if [ "$2" = shared ] && ! readelf -d "$1" | grep -q 'NEEDED.*libqvz\.so\.1'; then
        fail "$1 does not link libqvz.so.1"
    fi
    echo "$3: passed"
}

for kind in shared static; do
    echo "== find_package(qvz) and qvz::qvz_$kind, a C project"
    # Only the staged package may be found: none from the system or a registry.
    "$cmake" -S tests/consumer -B "$work/cmake-$kind" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
        -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF -DQVZ_TARGET=qvz::qvz_$kind \
        >"$work/cmake-$kind.log"
    found=$(sed -n 's/^qvz_DIR:PATH=//p' "$work/cmake-$kind/CMakeCache.txt")
    [ "$found" = "$lib/cmake/qvz" ] || fail "the package came from $found, not from $stage"
    "$cmake" --build "$work/cmake-$kind" >"$work/build-$kind.log" ||
        { cat "$work/build-$kind.log"; exit 1; }
    check "$work/cmake-$kind/consumer" $kind "find_package(qvz), qvz::qvz_$kind"
done

if ! command -v pkg-config >/dev/null 2>&1; then
    echo "== pkg-config not found: its builds are skipped (apt-get install pkg-config)"
    exit 0
fi
echo "== pkg-config"
# The staged qvz.pc and nothing else; its paths, which name the prefix,
# read under the staging root, system directories kept.
export PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$dest
export PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
unset PKG_CONFIG_PATH
grep -qx "prefix=$prefix" "$lib/pkgconfig/qvz.pc" || fail "qvz.pc does not name the prefix $prefix"
cc=${CC:-cc}
flags=(-std=c99 -Wall -Wextra -Wpedantic -Wconversion -Werror -O2)
# As a user types it: the shared library.
# shellcheck disable=SC2046
"$cc" "${flags[@]}" tests/consumer/main.c $(pkg-config --cflags --libs qvz) -o "$work/pc-shared"
check "$work/pc-shared" shared "cc main.c \$(pkg-config --cflags --libs qvz)"
# The static one, taken over the shared one beside it.
# shellcheck disable=SC2046
"$cc" "${flags[@]}" tests/consumer/main.c $(pkg-config --cflags qvz) -Wl,-Bstatic \
    $(pkg-config --libs-only-L --libs-only-l qvz) -Wl,-Bdynamic \
    $(pkg-config --static --libs-only-other qvz) -o "$work/pc-static"
check "$work/pc-static" static "cc main.c \$(pkg-config --static ...) with libqvz.a"
