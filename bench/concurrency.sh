#!/usr/bin/env bash
# Board operations per second when several callers share the board: 1, 2 and 8
# callers at once, each starting `kdrio ea 3` (an analog reading, which holds
# the board through its 1 ms pause) or `kdrio sb 3 1` (a digital output, a read
# and a write) one run after the other, counted all together. Each figure is
# taken for the drivers as built ("after": one board operation at a time) and
# for the same sources with the board's lock left out ("before":
# BUILD/bench/kdrio-unlocked, built for this benchmark only and never
# installed), in alternate rounds of the same run, so that the machine's load
# weighs on both alike; the median of the rounds is shown.
#
# The port device is a plain file of 65536 bytes mounted on /dev/port in a
# private mount namespace (a user namespace too, for an ordinary user), so that
# the drivers themselves are measured, with a real flock(2), and never a real
# board. The hold time of one reading is what one run of `ea 3` costs more
# than one of `nea 3` (no port, no lock) for a single caller; one reading at a
# time allows at most one per hold time.
#
# Usage: bench/concurrency.sh [--check] [--seconds S] [--rounds R] [BUILD_DIR]
#   --check    exit 1 unless 8 sb callers keep at least 80% of their rate
#              without the lock and 8 ea callers reach at least 80% of one
#              reading per hold time.
#   --seconds  length of each measure (default 2); --rounds: rounds (default 3).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
usage() { sed -n '/^# Usage:/,/^[^#]/s/^# \{0,1\}//p' "$0"; }
die() { printf 'concurrency.sh: %s\n' "$*" >&2; exit 2; }

check=0 seconds=2 rounds=3 inside=
while [ $# -gt 0 ]; do
  case $1 in
    --check) check=1 ;;
    --seconds) [ $# -ge 2 ] || die "--seconds needs a number"; seconds=$2; shift ;;
    --rounds) [ $# -ge 2 ] || die "--rounds needs a number"; rounds=$2; shift ;;
    --inside) inside=$2; shift ;;  # the second half, run in the namespace
    -h|--help) usage; exit 0 ;;
    --) shift; break ;;
    -*) die "unknown option $1 (see --help)" ;;
    *) break ;;
  esac
  shift
done
build=${1:-$root/build}
[ -d "$build" ] || die "no build directory $build"
build=$(cd "$build" && pwd)

if [ -z "$inside" ]; then
  for program in bin/kdrio bench/kdrio-unlocked; do
    [ -x "$build/$program" ] || die "no $build/$program: build the project first"
  done
  command -v cc >/dev/null || die "cc is needed to build the launcher"
  command -v unshare >/dev/null || die "unshare (util-linux) is needed for the private port device"
  work=$(mktemp -d "${TMPDIR:-/tmp}/kdr-concurrency.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cc -O2 -o "$work/together" "$here/together.c"
  mkdir "$work/dev"
  head -c 65536 /dev/zero > "$work/dev/port"
  : > "$work/dev/null"
  namespace=(--mount)
  [ "$(id -u)" = 0 ] || namespace=(--user --map-root-user --mount)
  args=(--inside "$work" --seconds "$seconds" --rounds "$rounds")
  [ "$check" = 1 ] && args+=(--check)
  unshare "${namespace[@]}" bash "$0" "${args[@]}" "$build" ||
    { status=$?; [ "$status" = 1 ] && exit 1; die "the measure in a private mount namespace failed (status $status)"; }
  exit 0
fi

# --- In the private mount namespace ------------------------------------------
work=$inside
mount --make-rprivate / 2>/dev/null || true
mount --bind /dev/null "$work/dev/null" || die "cannot bind /dev/null"
mount --rbind "$work/dev" /dev || die "cannot mount the private port device on /dev"
[ -f /dev/port ] || die "/dev/port is not the private file"

ln -s "$build/bin/kdrio" "$work/after"
ln -s "$build/bench/kdrio-unlocked" "$work/before"
run_env=(env -i LC_ALL=C PATH=/usr/bin:/bin)

# rate VARIANT CALLERS ARGS...: runs per second of CALLERS callers together.
rate() {
  local variant=$1 callers=$2; shift 2
  local out
  out=$("${run_env[@]}" "$work/together" "$seconds" "$callers" "$work/$variant" "$@") ||
    die "$variant $* with $callers callers: a run failed"
  echo "${out##* }"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Every run must answer first: a driver that fails would be measured as fast.
for variant in before after; do
  for command in "ea 3" "sb 3 1" "nea 3"; do
    # shellcheck disable=SC2086
    "${run_env[@]}" "$work/$variant" $command > /dev/null || die "$variant $command fails"
  done
done

declare -A figure
commands=("ea 3" "sb 3 1")
for ((round = 1; round <= rounds; round++)); do
  for command in "${commands[@]}"; do
    for callers in 1 2 8; do
      for variant in before after; do
        # shellcheck disable=SC2086
        figure[$command,$callers,$variant]+="$(rate "$variant" "$callers" $command) "
      done
    done
  done
  figure[hold,ea]+="$(rate after 1 ea 3) "
  figure[hold,nea]+="$(rate after 1 nea 3) "
done

printf 'Board operations per second, all callers together: median of %d rounds of %s s each\n' "$rounds" "$seconds"
printf '(before: the same sources without the board lock; after: one board operation at a time).\n\n'
printf '%-10s %7s %14s %14s %8s\n' command callers "before ops/s" "after ops/s" after/before
for command in "${commands[@]}"; do
  for callers in 1 2 8; do
    # shellcheck disable=SC2086
    before=$(median ${figure[$command,$callers,before]})
    # shellcheck disable=SC2086
    after=$(median ${figure[$command,$callers,after]})
    ratio=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.3f", a / b }')
    printf '%-10s %7d %14.1f %14.1f %8s\n' "$command" "$callers" "$before" "$after" "$ratio"
    figure[$command,$callers]=$after
    figure[$command,$callers,ratio]=$ratio
  done
done

# shellcheck disable=SC2086
ea_one=$(median ${figure[hold,ea]})
# shellcheck disable=SC2086
nea_one=$(median ${figure[hold,nea]})
hold_ms=$(awk -v e="$ea_one" -v n="$nea_one" 'BEGIN { printf "%.3f", 1000 / e - 1000 / n }')
limit=$(awk -v h="$hold_ms" 'BEGIN { printf "%.1f", 1000 / h }')
ea_share=$(awk -v r="${figure[ea 3,8]}" -v l="$limit" 'BEGIN { printf "%.3f", r / l }')
sb_share=${figure[sb 3 1,8,ratio]}
printf '\nHold time of one reading: %s ms (one ea 3 run, %.1f/s, less one nea 3 run, %.1f/s, single caller),\n' \
  "$hold_ms" "$ea_one" "$nea_one"
printf 'so one reading at a time allows %s readings/s; 8 ea callers reach %s of it.\n' "$limit" "$ea_share"
printf '8 sb callers keep %s of their rate without the lock.\n' "$sb_share"

if [ "$check" = 1 ]; then
  awk -v e="$ea_share" -v s="$sb_share" 'BEGIN { exit !(e >= 0.8 && s >= 0.8) }' || {
    echo "concurrency.sh: below 80%: 8 ea callers $ea_share of the hold-time limit, 8 sb callers $sb_share of the unlocked rate"
    exit 1
  }
  echo "Both at or above 80%."
fi
