# CMake toolchain of the aarch64 cross-build (scripts/cross_aarch64.sh): Debian's
# aarch64-linux-gnu GCC, with the target's libraries from its sysroot and the prefixes in
# CMAKE_FIND_ROOT_PATH (the script's GoogleTest build), header-only packages from the host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
# The tests run under qemu-aarch64, which finds the target's loader and libraries there.
set(ZELVAR_AARCH64_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${ZELVAR_AARCH64_SYSROOT})
list(APPEND CMAKE_FIND_ROOT_PATH ${ZELVAR_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
# fast_float is header-only and the same for every target: its CMake package lives in
# the host's /usr/lib/cmake, which a search confined to the target's roots would miss.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
