#!/usr/bin/env bash
# The engine on aarch64: cross-builds GoogleTest (from Debian's sources), the engine's C++
# tests and vecmath_verify with Debian's aarch64-linux-gnu GCC, and runs them under
# qemu-aarch64 against the aarch64 C library of libc6-arm64-cross; then compares the
# results of a corpus of random programs there with the host's (interp_result_bits).
# The Python extension is not built for aarch64. `cross_aarch64.sh [verify count]`: the
# tests, the comparison, then vecmath_verify over that many inputs per function (10^7
# when not given; 0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."

VERIFY_COUNT=${1:-10000000}
TOOLCHAIN=$PWD/packaging/aarch64-linux-gnu.cmake
SYSROOT=/usr/aarch64-linux-gnu
BUILD=build/aarch64
GTEST_PREFIX=$PWD/$BUILD/googletest-install

# The cross compiler, the target's C library (the sysroot the tests run against),
# qemu-user, GoogleTest's sources, the header-only fast_float, CMake and Ninja; and for
# the host's build of the comparison, its compiler, GoogleTest and Xbyak.
SYSTEM_PACKAGES=(g++-aarch64-linux-gnu libc6-arm64-cross qemu-user googletest libfast-float-dev cmake ninja-build
  g++ libgtest-dev libxbyak-dev)
source scripts/packages.sh
install_missing cross_aarch64 "${SYSTEM_PACKAGES[@]}"

if [ ! -f "$GTEST_PREFIX/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "cross_aarch64: building GoogleTest for aarch64"
  cmake -S /usr/src/googletest -B $BUILD/googletest -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$GTEST_PREFIX" >/dev/null
  cmake --build $BUILD/googletest --target install >/dev/null
fi

cmake -S . -B $BUILD/engine -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$GTEST_PREFIX" >/dev/null
cmake --build $BUILD/engine

# Three tests ask what qemu-user does not emulate: a child forked from a process with
# running threads (qemu's own threads stop it in an assertion), huge pages (qemu drops
# madvise's advice, so no mapping shows it), and a bound on the blocks that start while
# an error travels, which counts in real time (a thread's first exception takes about
# 6 ms to unwind under qemu, which translates the unwinder's code then, 0.1 ms natively;
# the test allows some thirty blocks of 50 us).
QEMU_LIMITS='^(EvaluateParallel\.AForkedChildEvaluates|ResultBufferPool\.AsksForHugePagesWhereItsWritersFaultThemInFaster'
QEMU_LIMITS+='|WorkerPool\.TheFirstErrorWinsAndNoBlockStartsAfterIt)$'
ctest --test-dir $BUILD/engine --output-on-failure -j "$(nproc)" -E "$QEMU_LIMITS"

# The same programs give the same bits here and on the host at its AVX2 tier, or the
# highest below (NaNs up to their sign, which the processors make differently).
cmake -S . -B $BUILD/host -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build $BUILD/host --target interp_result_bits >$BUILD/host_build.log || { cat $BUILD/host_build.log; exit 1; }
ZELVAR_TIER=avx2 $BUILD/host/engine/interp/tests/interp_result_bits >$BUILD/results_host.txt
qemu-aarch64 -L $SYSROOT $BUILD/engine/engine/interp/tests/interp_result_bits >$BUILD/results_aarch64.txt
if ! cmp -s $BUILD/results_host.txt $BUILD/results_aarch64.txt; then
  echo "cross_aarch64: programs whose results differ from the host's (program, hash or error):" >&2
  diff $BUILD/results_host.txt $BUILD/results_aarch64.txt | head -20 >&2
  exit 1
fi
echo "cross_aarch64: $(wc -l <$BUILD/results_host.txt) programs give the host's results"
if [ "$VERIFY_COUNT" != 0 ]; then
  qemu-aarch64 -L $SYSROOT $BUILD/engine/engine/vecmath/verify/vecmath_verify --count "$VERIFY_COUNT" \
    --threads "$(nproc)"
fi
