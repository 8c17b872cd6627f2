#!/usr/bin/env bash
# The whole test suite from a fresh clone: configure, build with warnings as
# errors, and run every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KDR_BUILD_DIR:-$root/build-test}
jobs=$(nproc)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKDR_WERROR=ON -DKDR_TESTS=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
