#!/usr/bin/env bash
# The whole test suite from a fresh clone:
#   1. release build, warnings as errors: unit, black-box, simulator, documentation,
#      packaging and example tests, and the start-up cost check;
#   2. the same suite built with the address and undefined-behaviour sanitizers
#      (the start-up cost check aside, which measures the release build);
#   3. the fuzz targets of the number conversions, for a bounded time.
# KDR_FUZZ_SECONDS sets the fuzzing time per target (default 60; 0 skips it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
release=${KDR_BUILD_DIR:-$root/build-test}
sanitized=${KDR_SANITIZE_BUILD_DIR:-$root/build-sanitize}
fuzz_seconds=${KDR_FUZZ_SECONDS:-60}
jobs=$(nproc)

step() { printf '\n=== %s\n' "$*"; }

step "release build"
cmake -S "$root" -B "$release" -DCMAKE_BUILD_TYPE=Release -DKDR_WERROR=ON -DKDR_TESTS=ON
cmake --build "$release" -j "$jobs"
step "release tests"
ctest --test-dir "$release" --output-on-failure -j "$jobs"

step "sanitizer build"
cmake -S "$root" -B "$sanitized" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKDR_WERROR=ON -DKDR_TESTS=ON -DKDR_SANITIZE=ON
cmake --build "$sanitized" -j "$jobs"
step "sanitizer tests"
ASAN_OPTIONS=${ASAN_OPTIONS:-verify_asan_link_order=0} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1} \
  ctest --test-dir "$sanitized" --output-on-failure -j "$jobs" -LE 'bench|package'

if [ "$fuzz_seconds" != 0 ]; then
  step "fuzzing, ${fuzz_seconds}s per target"
  bash "$root/fuzz/run.sh" "$fuzz_seconds"
fi
step "all tests passed"
