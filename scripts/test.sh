#!/usr/bin/env bash
# Installs what is missing, builds everything under AddressSanitizer + UndefinedBehaviorSanitizer and runs every
# test with CTest. The benchmarks are built (not run) in the Release tree so they keep compiling.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
jobs="$(nproc)"
# The sanitizer tree is unoptimised with line tables only: the record codecs are heavy templates and compile about
# eight times faster at -O0 than at -O2 -g, while the tests themselves run in seconds either way.
cmake -S "$root" -B "$root/build/sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" -DKEZ_SANITIZE=ON >/dev/null
cmake --build "$root/build/sanitize" -j "$jobs"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEZ_TESTS=OFF -DKEZ_BENCH=ON >/dev/null
cmake --build "$root/build/release" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$root/build/sanitize" --output-on-failure -j "$jobs"
