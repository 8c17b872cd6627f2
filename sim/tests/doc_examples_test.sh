#!/bin/sh
# The worked examples of kdrsim(1) and sim/README.md are what a run prints: the
# board file each shows, the driver's answer and the whole trace.
#   doc_examples_test.sh WRAPPER KDRIO MANUAL README
set -u
wrapper=$1 kdrio=$2 manual=$3 readme=$4
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kdrsim-examples-XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
failures=0

# after LINE: the lines of standard input after LINE, up to the next command
# ("$ ...") or the end of the block.
after() {
  awk -v line="$1" '
    found && (/^\$ / || /^```/ || /^\.EE/) { exit }
    found { print }
    $0 == line { found = 1 }'
}

# check NAME EXAMPLE BOARD COMMAND TRACE: in EXAMPLE (the session's text), the
# board file BOARD's content, then COMMAND (as printed) run on it gives the
# answer shown and writes the trace TRACE shown.
check() {
  name=$1 example=$2 board=$3 command=$4 trace=$5
  rm -f "$tmp/$board" "$tmp/$trace"
  printf '%s\n' "$example" | after "\$ cat $board" >"$tmp/$board"
  want_answer=$(printf '%s\n' "$example" | after "\$ $command")
  want_trace=$(printf '%s\n' "$example" | after "\$ cat $trace")
  [ -s "$tmp/$board" ] && [ -n "$want_answer" ] && [ -n "$want_trace" ] ||
    { echo "FAIL: $name: the example has no board file, answer or trace"; failures=$((failures + 1)); return; }
  answer=$(cd "$tmp" && "$wrapper" --board "$board" --trace "$trace" "$kdrio" ea 0 2>&1)
  got_trace=$(cat "$tmp/$trace")
  if [ "$answer" != "$want_answer" ] || [ "$got_trace" != "$want_trace" ]; then
    echo "FAIL: $name: the run answered \"$answer\" and traced:"
    printf '%s\n' "$got_trace"
    echo "  the example shows \"$want_answer\" and:"
    printf '%s\n' "$want_trace"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

manual_example=$(sed -n '/^\.SH EXAMPLES/,/^\.SH /p' "$manual" | sed 's/\\-/-/g')
check "kdrsim(1)'s example" "$manual_example" board.txt \
  "kdrsim --board board.txt --trace trace.txt kdrio ea 0" trace.txt
readme_example=$(sed -n '/^## Worked example/,/^## /p' "$readme")
check "sim/README.md's worked example" "$readme_example" b.txt \
  "build/bin/kdrsim --board b.txt --trace t.txt build/bin/kdrio ea 0" t.txt

[ $failures = 0 ]
