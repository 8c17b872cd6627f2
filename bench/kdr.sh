#!/usr/bin/env bash
# kdr against what it replaces and against the least the board allows, side by
# side in one run on one live simulated board (kdrsim --state):
#
#   1. kdr session: `sb 3 1` requests answered one by one (the peer waits for
#      each answer before it writes the next), against kdrio run once per
#      operation (fork, exec, wait) for the same `sb 3 1`, first where the
#      scheduler places them, then all on one processor, where no answer waits
#      for another processor's wake-up.       Bound: 20 times, on one processor.
#   2. kdr sample of ead0 at its highest rate: scans per second, against the
#      settling limit of one reading per millisecond.        Bound: 95%.
#      Beside it, for reference, a minimal C loop of the same accesses and the
#      same 1 ms pause: what the machine's sleeps allow.
#   3. kdr sample of eb0-15 at its highest rate: scans per second, against a
#      minimal C loop that makes the same 16 reads on one open descriptor.
#                                                            Bound: 50%.
#   4. The peak resident set of kdr sample eb0 over 10^3 and over 10^6 scans
#      (bench/launch.c, exact to the page).                 Bound: no growth
#      beyond 256 KB, a quarter of what a leak of one byte a scan would add.
#
# Measures 1 to 3 alternate kdr and its counterpart in rounds, so that the
# machine's load weighs on both alike; the medians are shown.
#
# Usage: bench/kdr.sh [--check] [--seconds S] [--rounds R] [BUILD_DIR]
#   --check    exit 1 when a bound is missed
#   --seconds  length of each measure (default 2); --rounds: rounds (default 3)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
usage() { sed -n '/^# Usage:/,/^[^#]/s/^# \{0,1\}//p' "$0"; }
die() { printf 'kdr.sh: %s\n' "$*" >&2; exit 2; }

check=0 seconds=2 rounds=3
while [ $# -gt 0 ]; do
  case $1 in
    --check) check=1 ;;
    --seconds) [ $# -ge 2 ] || die "--seconds needs a number"; seconds=$2; shift ;;
    --rounds) [ $# -ge 2 ] || die "--rounds needs a number"; rounds=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) die "unknown option $1 (see --help)" ;;
    *) break ;;
  esac
  shift
done
build=${1:-$root/build}
[ -d "$build" ] || die "no build directory $build"
build=$(cd "$build" && pwd)
for program in bin/kdr bin/kdrio bin/kdrsim lib/libkdrsim.so; do
  [ -e "$build/$program" ] || die "no $build/$program: build the project first"
done
command -v cc >/dev/null || die "cc is needed to build the loops"

work=$(mktemp -d "${TMPDIR:-/tmp}/kdr-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/kdr_loops" "$here/kdr_loops.c"
cc -O2 -o "$work/together" "$here/together.c"
cc -O2 -o "$work/launch" "$here/launch.c"
# Inputs that are not all zero, and one board for every run.
printf '%s\n' 'ea 0 = 1.25 V' 'eb 3 = on' 'eb 12 = on' > "$work/board.txt"
onboard() { "$build/bin/kdrsim" --board "$work/board.txt" --state "$work/board.bin" "$@"; }
kdr=$build/bin/kdr

# The highest rate that kdr sample takes for CHANNELS, from its refusal.
highest_rate() {
  local refusal
  refusal=$(onboard "$kdr" sample -r 1000000000 -n 1 "$1" 2>&1 >/dev/null || true)
  [[ $refusal =~ at\ most\ ([0-9.]+)\ Hz ]] || die "no highest rate for $1: $refusal"
  echo "${BASH_REMATCH[1]}"
}
# Scans per second of kdr sample, from its summary: scans / elapsed seconds.
sample_rate() {
  local summary
  summary=$(onboard "$kdr" sample -r "$1" -t "$seconds" -o /dev/null "$2" 2>&1) || die "kdr sample failed: $summary"
  [[ $summary =~ :\ ([0-9]+)\ scans\ in\ ([0-9.]+)\ s ]] || die "no summary: $summary"
  awk -v n="${BASH_REMATCH[1]}" -v s="${BASH_REMATCH[2]}" 'BEGIN { printf "%.1f", n / s }'
}
# The third field of a loop's line: per second.
per_second() { local line; line=$("$@") || die "failed: $*"; echo "${line##* }"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

analog_rate=$(highest_rate ead0)
digital_rate=$(highest_rate eb0-15)
# One processor of those this run may use, for the measures where the peer, the
# session and the drivers share it: a request and its answer then wait for no
# wake-up of another processor, which on a virtual machine costs more than the
# session's own work.
allowed=$(taskset -pc $$ 2>/dev/null | sed 's/.*: //') || allowed=
processor=${allowed%%[,-]*}
pinned() { if [ -n "$processor" ]; then taskset -c "$processor" "$@"; else "$@"; fi; }
session=() driver=() session_one=() driver_one=() analog=() analog_loop=() digital=() digital_loop=()
for ((round = 1; round <= rounds; round++)); do
  session+=("$(per_second onboard "$work/kdr_loops" session "$seconds" "$kdr" session)")
  driver+=("$(per_second onboard "$work/together" "$seconds" 1 "$build/bin/kdrio" sb 3 1)")
  session_one+=("$(per_second pinned "$build/bin/kdrsim" --board "$work/board.txt" --state "$work/board.bin" \
                   "$work/kdr_loops" session "$seconds" "$kdr" session)")
  driver_one+=("$(per_second pinned "$build/bin/kdrsim" --board "$work/board.txt" --state "$work/board.bin" \
                  "$work/together" "$seconds" 1 "$build/bin/kdrio" sb 3 1)")
  analog+=("$(sample_rate "$analog_rate" ead0)")
  analog_loop+=("$(per_second onboard "$work/kdr_loops" analog "$seconds")")
  digital+=("$(sample_rate "$digital_rate" eb0-15)")
  digital_loop+=("$(per_second onboard "$work/kdr_loops" digital "$seconds")")
done

# The peak resident set at the exit of a run of COUNT scans, in KB (median of RUNS).
eb0_rate=$(highest_rate eb0)
peak() {
  local line
  line=$(onboard "$work/launch" memory "$2" "$kdr" sample -r "$eb0_rate" -n "$1" -o /dev/null eb0 2>/dev/null) ||
    die "the memory loop failed for $1 scans"
  echo "${line%% *}"
}
short_peak=$(peak 1000 5)
long_peak=$(peak 1000000 1)

s=$(median "${session[@]}") d=$(median "${driver[@]}")
s1=$(median "${session_one[@]}") d1=$(median "${driver_one[@]}")
a=$(median "${analog[@]}") al=$(median "${analog_loop[@]}")
g=$(median "${digital[@]}") gl=$(median "${digital_loop[@]}")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
session_ratio=$(ratio "$s" "$d") session_one_ratio=$(ratio "$s1" "$d1") analog_share=$(ratio "$a" 1000) digital_share=$(ratio "$g" "$gl")

missed=0
verdict() {  # verdict NAME FIGURE BOUND: NAME becomes "ok", or "MISSED" and the run has missed one
  if awk -v f="$2" -v b="$3" 'BEGIN { exit !(f >= b) }'; then printf -v "$1" ok; else printf -v "$1" MISSED; missed=1; fi
}
verdict session_verdict "$session_one_ratio" 20
verdict analog_verdict "$analog_share" 0.95
verdict digital_verdict "$digital_share" 0.5
# Growth, not the page or two by which one run's peak differs from another's: a
# leak of one byte a scan would add some 1000 KB over the 10^6 scans.
memory_slack=256
verdict memory_verdict "$((short_peak + memory_slack))" "$long_peak"
printf 'kdr on the live simulated board, %s s a measure, median of %s rounds\n' "$seconds" "$rounds"
row() { printf '  %-60s %10s %s\n' "$@"; }
row "kdr session, sb 3 1 answered one by one" "$s" "/s"
row "kdrio sb 3 1, one run per operation" "$d" "/s"
row "  session against kdrio" "$session_ratio" "x     (each on the processors the scheduler picks)"
row "kdr session, the same, on one processor with its peer" "$s1" "/s"
row "kdrio sb 3 1, the same, on that processor" "$d1" "/s"
row "  session against kdrio, on one processor" "$session_one_ratio" "x     (bound 20: $session_verdict)"
row "kdr sample ead0 at $analog_rate Hz" "$a" "scans/s"
row "  minimal C loop, same accesses and 1 ms pause (reference)" "$al" "scans/s"
row "  sample against the settling limit of 1000 a second" "$analog_share" "      (bound 0.95: $analog_verdict)"
row "kdr sample eb0-15 at $digital_rate Hz" "$g" "scans/s"
row "minimal C loop, the same 16 reads on one descriptor" "$gl" "scans/s"
row "  sample against the loop" "$digital_share" "      (bound 0.50: $digital_verdict)"
row "peak resident set, kdr sample eb0, 10^3 scans" "$short_peak" "KB"
row "peak resident set, kdr sample eb0, 10^6 scans" "$long_peak" "KB    (bound: no growth beyond $memory_slack KB: $memory_verdict)"
[ "$check" = 1 ] && [ "$missed" = 1 ] && exit 1
exit 0
