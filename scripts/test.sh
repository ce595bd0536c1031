#!/usr/bin/env bash
# Builds and runs the test suite, then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer, then a short smoke of the fuzz targets. Installs what a fresh
# machine lacks first.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
bash scripts/setup.sh

jobs=$(nproc)
[ "$jobs" -gt 12 ] && jobs=12

echo "== build (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
echo "== tests"
ctest --test-dir build --output-on-failure --timeout 600

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMRE_SANITIZE=ON -DQMRE_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
echo "== tests under the sanitizers"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$repo/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build-asan --output-on-failure --timeout 900

# Every fuzz target is built and runs a few seconds over its seeds and kept inputs, so
# that none stops building (scripts/fuzz.sh runs the real campaigns).
echo "== fuzz smoke"
QMRE_FUZZ_BUILD_JOBS=$jobs bash scripts/fuzz.sh --smoke

# The CUDA build of tensor library v2 is compiled and linked, not run (a machine may have the compiler
# and no GPU), so that it cannot rot.
nvcc_path=$(command -v nvcc || true)
[ -z "$nvcc_path" ] && [ -x /usr/local/cuda/bin/nvcc ] && nvcc_path=/usr/local/cuda/bin/nvcc
if [ -n "$nvcc_path" ]; then
  echo "== build with CUDA ($nvcc_path; compiled and linked, not run)"
  cmake -S . -B build-cuda -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMRE_CUDA=ON -DCMAKE_CUDA_COMPILER="$nvcc_path" \
    -DQMRE_BUILD_TESTS=OFF -DQMRE_BUILD_BENCH=OFF >/dev/null
  cmake --build build-cuda -j"$jobs" --target qmre
else
  echo "== no CUDA compiler (nvcc) on this machine: the CUDA build is skipped"
fi
