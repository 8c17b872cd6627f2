#!/bin/sh
# check-layers.sh against the includes it must refuse: each case plants one
# kind of bad include in a fresh copy of the sources and expects the report.
#   check-layers-test.sh [SOURCE_ROOT]
set -u
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kdr-layers-XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
failures=0

# plant NAME EXPECTED [FILE LINE]...: a copy with each LINE appended to its FILE
# (made if missing) fails, with EXPECTED in the report; without a FILE, the
# copy as it is passes.
plant() {
  name=$1 expected=$2
  shift 2
  rm -rf "$tmp/tree" && mkdir "$tmp/tree" &&
    (cd "$root" && cp -R kernel number failure port board frontend kdrcmd programs sim "$tmp/tree/") || exit 2
  while [ $# -ge 2 ]; do
    printf '%s\n' "$2" >>"$tmp/tree/$1"
    shift 2
  done
  report=$(sh "$root/tests/check-layers.sh" "$tmp/tree" 2>&1)
  status=$?
  if [ -z "$expected" ]; then
    [ $status = 0 ] || { echo "FAIL: $name: status $status: $report"; failures=$((failures + 1)); }
    return
  fi
  case $status:$report in
    1:*"$expected"*) echo "ok: $name" ;;
    *) echo "FAIL: $name: status $status, expected 1 and \"$expected\" in: $report"
       failures=$((failures + 1)) ;;
  esac
}

plant "the sources as they are pass" ""
plant "a layer includes one above it" "port may not include frontend, a layer above it" \
  port/port.cpp '#include "frontend/output.h"'
plant "the drivers' front end includes kdr's parts" "frontend may not include kdrcmd, a layer above it" \
  frontend/output.cpp '#include "kdrcmd/session.h"'
plant "two driver modules include each other" "include each other" \
  board/pair_a.h '#include "board/pair_b.h"' board/pair_b.h '#include "board/pair_a.h"'
plant "a driver includes the simulator" "includes sim/sim.h, outside the drivers' layers" \
  port/port.cpp '#include "sim/sim.h"'
plant "a room of the library includes one above it" \
  "sim/board.c:$(($(wc -l <"$root/sim/board.c") + 1)): includes trace.h: a room of the library includes only sim.h" \
  sim/board.c '#include "trace.h"'
plant "the library includes a helper's part" "a room of the library includes only sim.h" \
  sim/entry_points.c '#include "kdrsim-confine.c"'
plant "the library includes a self-test header" "only the self-tests include their own headers" \
  sim/trace.c '#include "tests/selftest.h"'
plant "a helper includes a driver header" "includes ../port/device.h: the simulator includes no driver header" \
  sim/kdrsim-board.c '#include "../port/device.h"'
plant "a self-test includes a driver header from the root" "the simulator includes no driver header" \
  sim/tests/selftest.c '#include <board/board.h>'
plant "two self-test headers include each other" "include each other" \
  sim/tests/selftest.h '#include "selftest_pair.h"' sim/tests/selftest_pair.h '#include "selftest.h"'
plant "a new source in sim/ outside the table of rooms" "sim/wave.c: neither among the library's rooms" \
  sim/wave.c '#include "sim.h"'

[ $failures = 0 ] && echo "check-layers: every planted include was refused" && exit 0
exit 1
