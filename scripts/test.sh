#!/usr/bin/env bash
# Installs what is missing, builds everything under AddressSanitizer + UndefinedBehaviorSanitizer and runs every
# test with CTest. The benchmarks are built (not run) in the same tree so they keep compiling; measuring them takes a
# Release tree (see the README).
#
# With --fuzz it then builds the fuzz targets with clang (build/fuzz) and runs each fuzz/<folder>/<name>_fuzz.cpp for
# about 30 s over its committed seeds in fuzz/corpus/<name>/; what a run finds stays in build/fuzz/corpus/<name>/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
fuzz=0
setup=()
if [ "${1:-}" = "--fuzz" ]; then fuzz=1; setup=(--fuzz); fi
"$root/scripts/setup.sh" "${setup[@]}"
jobs="$(nproc)"
# The sanitizer tree is unoptimised with line tables only: the record codecs are heavy templates and compile about
# eight times faster at -O0 than at -O2 -g, while the tests themselves run in seconds either way.
cmake -S "$root" -B "$root/build/sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" -DKEZ_SANITIZE=ON -DKEZ_BENCH=ON -DKEZ_SHARED_CORE=ON >/dev/null
cmake --build "$root/build/sanitize" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$root/build/sanitize" --output-on-failure -j "$jobs"

if [ "$fuzz" = 1 ]; then
  cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
    -DKEZ_TESTS=OFF -DKEZ_FUZZ=ON >/dev/null
  cmake --build "$root/build/fuzz" -j "$jobs"
  for source in "$root"/fuzz/*/*_fuzz.cpp; do
    target="$(basename "$source" .cpp)"
    corpus="${target%_fuzz}"
    mkdir -p "$root/build/fuzz/corpus/$corpus"
    seeds=()
    if [ -d "$root/fuzz/corpus/$corpus" ]; then seeds=("$root/fuzz/corpus/$corpus"); fi
    # Frames and hub messages are at most 64 KiB; an input must never make the decoders allocate far beyond it.
    "$root/build/fuzz/$target" -max_total_time=30 -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb=128 "$root/build/fuzz/corpus/$corpus" "${seeds[@]}"
  done
fi
