#!/usr/bin/env bash
# Builds the fuzz targets and runs both at once, each for SECONDS (default 60) on a
# scratch copy of its seed corpus; the corpus in the repository is never written.
# Exits non-zero when either target finds an input that breaks a property, crashes
# or trips a sanitizer; the input is then kept under <build>/artifacts/<target>/.
#   fuzz/run.sh [SECONDS]      build folder: ${KDR_FUZZ_BUILD:-<repo>/build-fuzz}
set -euo pipefail

seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${KDR_FUZZ_BUILD:-$repo/build-fuzz}

cmake -S "$here" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Longest input: the parser's must hold the several thousand digits that overflow the
# extended range; the formatter reads 10 bytes.
declare -A max_len=([parse_real]=8192 [format_real]=16)
declare -A pids
for target in parse_real format_real; do
  mkdir -p "$scratch/$target" "$build/artifacts/$target" "$build/logs"
  cp "$here/corpus/$target/"* "$scratch/$target/"
  "$build/fuzz_$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" "$scratch/$target" \
    >"$build/logs/$target.log" 2>&1 &
  pids[$target]=$!
done

status=0
for target in parse_real format_real; do
  if wait "${pids[$target]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$target.log" | grep -o '[0-9]*$' || true)
    echo "fuzz_$target: no failure in ${runs:-?} runs over ${seconds} s"
  else
    status=1
    echo "fuzz_$target: FAILED (log: $build/logs/$target.log)"
    grep -A8 -m1 -E 'PROPERTY FAILED|runtime error|ERROR: (AddressSanitizer|libFuzzer)' "$build/logs/$target.log" || true
    grep -h 'Test unit written to' "$build/logs/$target.log" || true
  fi
done
exit "$status"
