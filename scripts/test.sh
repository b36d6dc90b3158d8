#!/usr/bin/env bash
# Builds everything and runs every test: the native build with its unit and
# end-to-end tests, then the Windows cross build when mingw-w64 is there.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DUNQVZ_REQUIRE_TESTS=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

if command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1; then
    cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
        -DCMAKE_BUILD_TYPE=Release
    cmake --build build-win -j "$jobs"
    echo "Windows build: build-win/unqvz.exe"
else
    echo "x86_64-w64-mingw32-g++ not found: Windows build skipped" \
         "(apt-get install g++-mingw-w64-x86-64)"
fi
