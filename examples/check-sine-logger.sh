#!/bin/sh
# Runs the sine logger against the simulated board: at a fixed clock every
# reading is the sine's value there; on the real clock the readings follow
# the sine, within its range, and move.
#
# usage: check-sine-logger.sh KDRSIM      (KDRIO names the driver)
set -u
kdrsim=$1
here=$(cd "$(dirname "$0")" && pwd)

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# On a lab PC /dev/port is the real board.
"$kdrsim" --check "$KDRIO" >/dev/null ||
    fail "the simulator does not take effect for $KDRIO; not running the example"
work=$(mktemp -d) || fail "no temporary directory"
trap 'rm -rf "$work"' EXIT

# 0.5 s into the period of 2 s the sine is at its top: 2.23 V, which reads as
# the byte 231, 2.22847 V.
"$kdrsim" --board "$here/board-sine.txt" --state "$work/fixed.bin" --clock 0.5 \
    sh "$here/sine-logger.sh" 1 >"$work/fixed" 2>&1 || fail "the logger failed: $(cat "$work/fixed")"
lines=$(awk '$2 == "s" && $3 == "2.22847" && $4 == "V"' "$work/fixed" | wc -l)
[ "$lines" -eq 5 ] || fail "at 0.5 s the log should hold five readings of 2.22847 V: $(cat "$work/fixed")"

"$kdrsim" --board "$here/board-sine.txt" --state "$work/live.bin" \
    sh "$here/sine-logger.sh" 2 >"$work/live" 2>&1 || fail "the logger failed: $(cat "$work/live")"
awk '
    NF != 4 || $2 != "s" || $4 != "V" { bad = 1 }
    $3 < 0.22 || $3 > 2.24 { bad = 1 }
    { seen[$3] = 1; n++ }
    END {
        for (v in seen) distinct++
        exit !(n == 10 && !bad && distinct >= 3)
    }' "$work/live" ||
    fail "on the real clock the log should hold ten readings from 0.23 to 2.23 V that move: $(cat "$work/live")"
echo "the sine logger reads the simulated sine"
