#!/usr/bin/env bash
# libkdr side by side with kdrio run once per operation and with a bare pipe
# to cat, in one run on one live simulated board (bench/libkdr_bench.c),
# first where the scheduler places the processes, then all on one processor.
#
#   Bounds: libkdr makes at least 20 times the operations of one kdrio run
#   each; one operation takes at most 1.3 times a line's round trip through
#   cat; sixteen reads in one batch (kdr_read_digital_all) take at most 3
#   times one (kdr_read_digital). For scale, the same request written by hand
#   to a kdr session over pipes: what the session costs without the library.
#
# Usage: bench/libkdr.sh [--check] [--seconds S] [--rounds R] [BUILD_DIR]
#   --check    exit 1 when a bound is missed (on one processor or spread)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
die() { printf 'libkdr.sh: %s\n' "$*" >&2; exit 2; }
check=0 seconds=1 rounds=3
while [ $# -gt 0 ]; do
  case $1 in
    --check) check=1 ;;
    --seconds) seconds=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    -*) die "unknown option $1" ;;
    *) break ;;
  esac
  shift
done
build=$(cd "${1:-$root/build}" && pwd) || die "no build directory"
for file in bin/kdr bin/kdrio bin/kdrsim lib/libkdr.so; do
  [ -e "$build/$file" ] || die "no $build/$file: build the project first"
done
work=$(mktemp -d "${TMPDIR:-/tmp}/libkdr-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -I"$root/libkdr/include" -o "$work/libkdr_bench" "$here/libkdr_bench.c" \
  -L"$build/lib" -lkdr -Wl,-rpath,"$build/lib"
printf '%s\n' 'eb 3 = on' >"$work/board.txt"
export KDR_PROGRAM=$build/bin/kdr
measure() {
  "$@" "$build/bin/kdrsim" --board "$work/board.txt" --state "$work/board.bin" -- \
    "$work/libkdr_bench" "$seconds" "$rounds" "$build/bin/kdrio"
}
allowed=$(taskset -pc $$ 2>/dev/null | sed 's/.*: //') || allowed=
processor=${allowed%%[,-]*}

missed=0
report() {  # report TITLE OUTPUT
  awk -v title="$1" '
    { v[$1] = $2 }
    END {
      runs = v["libkdr"] / v["kdrio"]; pipes = v["pipe"] / v["libkdr"]; batch = v["read"] / v["batch16"]
      printf "%s\n", title
      printf "  libkdr, kdr_write_digital one by one      %10.1f /s  (%.1f us)\n", v["libkdr"], 1e6 / v["libkdr"]
      printf "  kdrio sb 3 N, one run per operation       %10.1f /s\n", v["kdrio"]
      printf "  a line through a pipe to cat and back     %10.1f /s  (%.1f us)\n", v["pipe"], 1e6 / v["pipe"]
      printf "  the same sb 3 N by hand to a kdr session  %10.1f /s  (%.1f us)\n", v["session"], 1e6 / v["session"]
      printf "  libkdr, kdr_read_digital one by one       %10.1f /s  (%.1f us)\n", v["read"], 1e6 / v["read"]
      printf "  kdr_read_digital_all, 16 in one batch     %10.1f /s  (%.1f us)\n", v["batch16"], 1e6 / v["batch16"]
      printf "    libkdr against kdrio                    %10.2f x   (bound 20: %s)\n", runs, (runs >= 20 ? "ok" : "MISSED")
      printf "    one operation against the pipe floor    %10.2f x   (bound 1.3: %s)\n", pipes, (pipes <= 1.3 ? "ok" : "MISSED")
      printf "    a batch of 16 against one operation     %10.2f x   (bound 3: %s)\n", batch, (batch <= 3 ? "ok" : "MISSED")
      if (runs >= 20 && pipes <= 1.3 && batch <= 3) exit 0
      exit 1
    }' <<<"$2" || missed=1
}
report "Spread by the scheduler" "$(measure)"
if [ -n "$processor" ]; then
  report "All on processor $processor" "$(measure taskset -c "$processor")"
fi
[ $check = 0 ] || exit $missed
