#!/usr/bin/env bash
# Coverage-guided fuzzing of compilation and evaluation (fuzz/compile_eval_fuzzer.cpp)
# with libFuzzer, ASan and UBSan, for a bounded time: scripts/fuzz.sh [seconds [max_len]],
# 60 s and 256 bytes by default (inputs of a few thousand bytes reach the nesting and
# stack limits). New inputs collect in build/fuzz/corpus, failing ones in build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_TO_RUN=${1:-60}
MAX_LEN=${2:-256}
CLANG_VERSION=14
SYSTEM_PACKAGES=("clang-$CLANG_VERSION" "libclang-rt-$CLANG_VERSION-dev" "libomp-$CLANG_VERSION-dev" libxbyak-dev)

source scripts/packages.sh
install_missing fuzz "${SYSTEM_PACKAGES[@]}"

[ -x .venv/bin/cmake ] || bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"

# Library assertions, but no vector annotations: Debian's libFuzzer runtime carries
# unannotated copies of std::vector<double> members, which would report false overflows.
cmake -S . -B build/fuzz -G Ninja \
  -DCMAKE_CXX_COMPILER="clang++-$CLANG_VERSION" -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS \
  -DZELVAR_TESTS=OFF -DZELVAR_FUZZ=ON \
  -DZELVAR_SANITIZE=address,undefined,float-cast-overflow,fuzzer-no-link >/dev/null
cmake --build build/fuzz --target compile_eval_fuzzer >build/fuzz/build.log 2>&1 || {
  cat build/fuzz/build.log
  exit 1
}

mkdir -p build/fuzz/corpus build/fuzz/artifacts
log=build/fuzz/last_run.log
echo "fuzz: running for ${SECONDS_TO_RUN}s (progress in $log)"
# The first corpus directory receives new inputs; the checked-in seeds stay untouched.
status=0
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  build/fuzz/fuzz/compile_eval_fuzzer \
    -max_total_time="$SECONDS_TO_RUN" -max_len="$MAX_LEN" -timeout=10 -rss_limit_mb=4096 \
    -dict=fuzz/expr.dict -artifact_prefix=build/fuzz/artifacts/ -print_final_stats=1 \
    build/fuzz/corpus fuzz/corpus >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  echo "fuzz: FAILED (exit $status); the input is in build/fuzz/artifacts" >&2
  exit "$status"
fi
grep -E '^(Done [0-9]+ runs|stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "$log" || true
