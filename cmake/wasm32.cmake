# The library as one WebAssembly module (wasm32-wasi), with Debian's clang,
# its wasm-ld (lld) and wasi-libc (headers in /usr/include/wasm32-wasi,
# which Debian's clang finds for this target):
#   cmake --preset wasm      (-B build-wasm -DCMAKE_TOOLCHAIN_FILE=cmake/wasm32.cmake)
# CMake 3.25 knows no WASI system: a bare one, whose programs are modules.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
find_program(QVZ_WASM_CC NAMES clang-14 clang)
find_program(QVZ_WASM_CXX NAMES clang++-14 clang++)
set(CMAKE_C_COMPILER ${QVZ_WASM_CC})
set(CMAKE_CXX_COMPILER ${QVZ_WASM_CXX})
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
# A module needs an entry or --no-entry: the compiler checks build archives.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(QVZ_WASM ON)
