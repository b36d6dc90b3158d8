#!/usr/bin/env bash
# Installs a build into a staging prefix inside it and builds the program
# of tests/consumer against what was installed, once through the CMake
# package and once through pkg-config (when pkg-config is there), and runs
# each. Needs neither root nor the network.
#
#   bash scripts/test_install.sh [BUILD]     (default build, the release preset's)
#
# Run it after the build: cmake --preset release && cmake --build --preset release
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
cmake=${CMAKE:-cmake}
stage=$build/stage
work=$build/consumer
if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "test_install: no build in $build (cmake --preset release && cmake --build --preset release)" >&2
    exit 1
fi
# lib, lib64 or lib/<multiarch>, as GNUInstallDirs chose for the build
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
libdir=${libdir:-lib}
rm -rf "$stage" "$work"
mkdir -p "$work"

echo "== install into $stage"
"$cmake" --install "$build" --prefix "$stage" >"$work/install.log"
for f in include/qvz/qvz.h "$libdir/libqvz.a" "$libdir/cmake/qvz/qvzConfig.cmake" \
         "$libdir/pkgconfig/qvz.pc"; do
    [ -f "$stage/$f" ] || { echo "test_install: $f was not installed" >&2; exit 1; }
done

echo "== find_package(qvz) and qvz::qvz"
# Only the staged package may be found: none from the system or a registry.
"$cmake" -S tests/consumer -B "$work/cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >"$work/cmake.log"
found=$(sed -n 's/^qvz_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
if [ "$found" != "$stage/$libdir/cmake/qvz" ]; then
    echo "test_install: the package came from $found, not from $stage" >&2
    exit 1
fi
"$cmake" --build "$work/cmake" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
"$work/cmake/consumer"

if ! command -v pkg-config >/dev/null 2>&1; then
    echo "== pkg-config not found: its build is skipped (apt-get install pkg-config)"
    exit 0
fi
echo "== pkg-config"
export PKG_CONFIG_LIBDIR=$stage/$libdir/pkgconfig   # the staged qvz.pc and nothing else
unset PKG_CONFIG_PATH
cc=${CC:-cc}
cxx=${CXX:-c++}
flags=(-std=c99 -Wall -Wextra -Wpedantic -Wconversion -Werror -O2)
# Compiled as C; linked by the C++ driver, which adds the C++ runtime...
# shellcheck disable=SC2046
"$cc" "${flags[@]}" $(pkg-config --cflags qvz) -c tests/consumer/main.c -o "$work/main.o"
# shellcheck disable=SC2046
"$cxx" "$work/main.o" $(pkg-config --libs qvz) -o "$work/consumer-pc"
"$work/consumer-pc" >/dev/null
echo "pkg-config --cflags --libs qvz, linked by $cxx: passed"
# ...or linked by the C driver, with what the static library needs besides.
# shellcheck disable=SC2046
"$cc" "${flags[@]}" tests/consumer/main.c $(pkg-config --static --cflags --libs qvz) \
    -o "$work/consumer-pc-c"
"$work/consumer-pc-c" >/dev/null
echo "pkg-config --static --cflags --libs qvz, linked by $cc: passed"
