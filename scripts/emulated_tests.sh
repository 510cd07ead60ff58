#!/usr/bin/env bash
# The C++ tests on emulated processors, each of which runs the tier it offers:
# qemu-x86_64's Westmere, without AVX, the baseline; its Haswell, AVX2. The emulator has
# no AVX-512, whose tier the tests run natively where the processor has it. Takes the
# build tree of make test (build/native) or the one named.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/native}

# What the emulator cannot show: the huge-page flag in smaps, a forked child of a process
# with threads, the few blocks that start while a thrown error reaches the pool's other
# threads, which emulated exception handling makes many, and AVX2's masked loads, which
# under the emulator fault on the lanes they leave out (the lane tests place vectors
# against unmapped pages; the native run covers them).
emulator_gaps="ResultBufferPool.AsksForHugePagesWhereItsWritersFaultThemInFaster:EvaluateParallel.AForkedChildEvaluates"
emulator_gaps+=":WorkerPool.TheFirstErrorWinsAndNoBlockStartsAfterIt:Lanes.*_avx2"

mapfile -t binaries < <(find "$build" -name '*_tests' -type f -perm -u+x | sort)
for model in Westmere Haswell-noTSX; do
  filter="-$emulator_gaps"
  for binary in "${binaries[@]}"; do
    echo "== qemu-x86_64 -cpu $model ${binary#"$build"/}"
    qemu-x86_64 -cpu "$model" "$binary" --gtest_filter="$filter" --gtest_brief=1
  done
done
echo "Skipped: the avx512 tier, which the emulator cannot run (the native run of make test covers it)."
