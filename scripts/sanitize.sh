#!/usr/bin/env bash
# The C++ tests under sanitizers: every test with AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer (build/asan), then the program cache's threaded tests with
# ThreadSanitizer (build/tsan). Any report aborts its test, and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# Xbyak assembles the engine's compiled loops; a checkout set up before it was needed lacks it.
source scripts/packages.sh
install_missing sanitize libxbyak-dev
[ -x .venv/bin/cmake ] || bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc)

# The library's vector annotations and assertions add what ASan alone misses: reads
# past a vector's size within its capacity, and operator[] out of range.
echo "sanitize: ASan + UBSan build in build/asan"
cmake -S . -B build/asan -G Ninja -DZELVAR_SANITIZE=address,undefined,float-cast-overflow \
  -DCMAKE_CXX_FLAGS="-D_GLIBCXX_SANITIZE_VECTOR=1 -D_GLIBCXX_ASSERTIONS" \
  -DZELVAR_TESTS=ON -DZELVAR_BENCHMARKS=OFF -DZELVAR_MODULE=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

# The runtime runs no OpenMP region (libgomp is not instrumented, so its barriers would
# look like races): the cache and the worker pool use plain threads and atomics. The
# fork test is left out: ThreadSanitizer ends a forked child that starts threads.
echo "sanitize: TSan build in build/tsan"
cmake -S . -B build/tsan -G Ninja -DZELVAR_SANITIZE=thread \
  -DZELVAR_TESTS=ON -DZELVAR_BENCHMARKS=OFF -DZELVAR_MODULE=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target cache_stress_tests runtime_tests

# GCC's ThreadSanitizer refuses some kernels' address-space layouts ("unexpected memory
# mapping"); without address randomisation it runs there too.
run_tsan() {
  local output status=0
  output=$(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$@" 2>&1) || status=$?
  if [ "$status" -ne 0 ] && grep -q "unexpected memory mapping" <<<"$output"; then
    status=0
    output=$(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 setarch "$(uname -m)" -R "$@" 2>&1) || status=$?
  fi
  if [ "$status" -ne 0 ]; then
    echo "$output"
    echo "sanitize: FAILED under ThreadSanitizer: $*" >&2
    return "$status"
  fi
  grep -E '^\[  PASSED  \]' <<<"$output"
}
run_tsan build/tsan/engine/runtime/tests/cache_stress_tests
run_tsan build/tsan/engine/runtime/tests/runtime_tests --gtest_filter='-*Fork*'
echo "sanitize: all clean"
