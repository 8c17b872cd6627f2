#!/usr/bin/env bash
# Start-up cost of kdrio and kdriof against the least a C program of their kind
# does: bench/baseline.c (setlocale, localeconv, one write), built here with the
# system cc -O2. A caller starts one driver per board operation, so this cost is
# paid on every operation.
#
# For each command it measures, under LC_ALL=C.utf8 and an otherwise empty
# environment:
#   - instructions: total Ir counted by valgrind --tool=callgrind, from the
#     first instruction of the dynamic loader to exit (the 1 ms pause of an
#     analog reading is a sleep and costs none);
#   - wall time per run: a loop of RUNS fork/exec/wait runs (bench/launch.c),
#     untraced;
#   - peak resident memory: a second loop of RUNS traced runs, each counted
#     from its page tables (/proc/PID/smaps_rollup) at its exit and before
#     every call that could unmap pages; the median over the runs is compared.
#     The kernel's counter figures (VmHWM, wait4()'s ru_maxrss) are shown
#     beside it, never checked: on this kernel ru_maxrss is read from per-CPU
#     counters approximately and misses tens of pages that the program holds.
# The board commands run with the simulated board (build/lib/libkdrsim.so)
# preloaded, and are compared with the baseline run with the same preload, so
# that the library's own loading cost is on both sides.
#
# Usage: bench/startup.sh [--check] [--runs N] [BUILD_DIR]   (default: build)
#   --check   exit 1 if any command exceeds 1.15 x the baseline's instructions
#             or 1.1 x its peak memory; wall times are never checked.
#   --runs N  runs per wall-time loop and per memory loop (default 2000).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

usage() { sed -n '/^# Usage:/,/^[^#]/s/^# \{0,1\}//p' "$0"; }
die() { printf 'startup.sh: %s\n' "$*" >&2; exit 2; }

check=0
runs=2000
while [ $# -gt 0 ]; do
  case $1 in
    --check) check=1 ;;
    --runs) [ $# -ge 2 ] || die "--runs needs a number"; runs=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; break ;;
    -*) die "unknown option $1 (see --help)" ;;
    *) break ;;
  esac
  shift
done
[ $# -le 1 ] || die "one build directory at most (see --help)"
case $runs in ''|*[!0-9]*|0) die "--runs needs a positive number" ;; esac
build=${1:-$root/build}
[ -d "$build" ] || die "no build directory $build"
build=$(cd "$build" && pwd)

for program in kdrio kdriof; do
  [ -x "$build/bin/$program" ] || die "no $build/bin/$program: build the project first"
done
sim=$build/lib/libkdrsim.so
[ -f "$sim" ] || die "no $sim: the board commands are measured against the simulated board"
command -v valgrind >/dev/null || die "valgrind is needed to count instructions"
command -v cc >/dev/null || die "cc is needed to build the baseline"
[ "$(LC_ALL=C.utf8 locale charmap 2>/dev/null)" = UTF-8 ] || die "the locale C.utf8 is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/kdr-startup.XXXXXX")
trap 'rm -rf "$work"' EXIT

cc -O2 -o "$work/baseline" "$here/baseline.c"
cc -O2 -o "$work/launch" "$here/launch.c"
# Every program runs from the same temporary directory: kdriof writes its
# result file beside its program path, so it lands here and not in the build
# tree, and the program paths differ only in their last names.
ln -s "$build/bin/kdrio" "$work/kdrio"
ln -s "$build/bin/kdriof" "$work/kdriof"
# The count moves by a few hundred instructions with the working directory.
cd "$work"

# run PRELOAD COMMAND...: runs COMMAND with nothing in its environment but the
# locale, a PATH and, if PRELOAD is 1, the simulated board with an empty board
# file and no trace. The caller's environment would otherwise change the count
# (the loader reads every variable) or the behaviour (an LD_PRELOAD of its own).
run() {
  local preload=$1; shift
  if [ "$preload" = 1 ]; then
    env -i LC_ALL=C.utf8 PATH=/usr/bin:/bin LD_PRELOAD="$sim" "$@"
  else
    env -i LC_ALL=C.utf8 PATH=/usr/bin:/bin "$@"
  fi
}

# callgrind PRELOAD OUT COMMAND...: counts the instructions of one run; the
# counts file is kept as OUT for the breakdown of a failed check.
callgrind() {
  local preload=$1 out=$2; shift 2
  run "$preload" valgrind --tool=callgrind --trace-children=no \
    --callgrind-out-file="$out" "$@" >/dev/null 2>"$out.log" ||
    { cat "$out.log" >&2; die "$* failed under valgrind"; }
  awk '$1 == "totals:" { print $2; found = 1 } END { exit !found }' "$out" ||
    die "no instruction total in $out"
}

# Before any board command runs, prove that the simulated board takes effect
# for kdrio, on its own and under valgrind: without it, the board commands would
# reach the real board's ports on a lab PC. The probe variable makes the
# simulator's constructor answer and exit before main. Under valgrind it is set
# by a traced env in between, since valgrind's own wrapper is preloaded too and
# would answer in kdrio's place.
probe() {
  local got
  got=$(run 1 env KDRSIM_PROBE=1 "$work/kdrio" 2>&1) || true
  [ "$got" = "kdrsim active" ] || die "the simulated board does not take effect for kdrio: $got"
  got=$(run 1 valgrind --tool=none --trace-children=yes \
          /usr/bin/env KDRSIM_PROBE=1 "$work/kdrio" 2>/dev/null) || true
  [ "$got" = "kdrsim active" ] || die "the simulated board does not take effect for kdrio under valgrind"
}

# sane PRELOAD COMMAND...: one plain run must end with status 0, write nothing
# on standard error and leave exactly one line, on standard output or, for
# kdriof, in fdll32.txt; a figure taken from a run that fails means nothing.
sane() {
  local preload=$1; shift
  local out=$work/out
  rm -f "$work/fdll32.txt"
  run "$preload" "$@" >"$work/out" 2>"$work/err" || die "$* ended with status $?: $(cat "$work/err")"
  [ ! -s "$work/err" ] || die "$* wrote on standard error: $(cat "$work/err")"
  case $1 in
    */kdriof) out=$work/fdll32.txt; [ ! -s "$work/out" ] || die "$* wrote on standard output" ;;
  esac
  [ -f "$out" ] && [ "$(wc -l <"$out")" = 1 ] && [ "$(tail -c 1 "$out" | od -An -tx1)" = " 0a" ] ||
    die "$* did not leave exactly one line in ${out##*/}"
}

# measure NAME PRELOAD COMMAND...: sets the globals ir, us, rss, rss_range
# (the page-table count: median, smallest-largest) and counters (the kernel's
# figures and the runs whose peak lay before their exit, for the second table).
measure() {
  local name=$1 preload=$2; shift 2
  ir=$(callgrind "$preload" "$work/$name.cg" "$@")
  us=$(run "$preload" "$work/launch" time "$runs" "$@") || die "the timing loop of $* failed"
  local loop lo hi hwm hwm_lo hwm_hi max max_lo max_hi early excess
  loop=$(run "$preload" "$work/launch" memory "$runs" "$@") || die "the memory loop of $* failed"
  read -r rss lo hi hwm hwm_lo hwm_hi max max_lo max_hi early excess <<<"$loop"
  [ -n "$excess" ] || die "the memory loop of $* gave no figures: $loop"
  rss_range=$lo-$hi
  counters=("$rss $rss_range" "$hwm $hwm_lo-$hwm_hi" "$max $max_lo-$max_hi" "$early, by $excess KB at most")
}

probe

rows=("kdrio titre" "kdriof titre" "kdrio ea 3" "kdrio sb 3 1")
preloads=(0 0 1 1)
declare -A base_ir base_us base_rss base_range base_counters
for preload in 0 1; do
  sane "$preload" "$work/baseline"
  measure "baseline$preload" "$preload" "$work/baseline"
  base_ir[$preload]=$ir base_us[$preload]=$us base_rss[$preload]=$rss
  base_range[$preload]=$rss_range
  base_counters[$preload]=$(printf '%s\n' "${counters[@]}")
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
over() { awk -v a="$1" -v b="$2" -v k="$3" 'BEGIN { exit !(a > b * k) }'; }

fmt='%-14s %-10s %12s %7s %12s %12s %9s %9s %7s  %s\n'
cfmt='%-14s %-10s %-18s %-18s %-18s %s'
printf 'Start-up cost under LC_ALL=C.utf8, %s runs per timing loop and per memory loop; baseline = bench/baseline.c (cc -O2)\n' "$runs"
printf 'Board commands and their baseline run with the simulated board preloaded (empty board, no trace).\n'
printf 'RSS: peak resident set counted from the page tables, median over the runs (smallest-largest).\n\n'
printf "$fmt" command baseline instructions ratio "wall us/run" "base us/run" "RSS KB" "base RSS" ratio "RSS range (base)"
failures=() breakdown=() counter_rows=()
for i in "${!rows[@]}"; do
  read -r -a words <<<"${rows[$i]}"
  preload=${preloads[$i]}
  cmd=("$work/${words[0]}" "${words[@]:1}")
  sane "$preload" "${cmd[@]}"
  name=${rows[$i]// /_}
  measure "$name" "$preload" "${cmd[@]}"
  ir_ratio=$(ratio "$ir" "${base_ir[$preload]}")
  rss_ratio=$(ratio "$rss" "${base_rss[$preload]}")
  label=plain; [ "$preload" = 1 ] && label=+kdrsim
  printf "$fmt" "${rows[$i]}" "$label" "$ir" "$ir_ratio" "$us" "${base_us[$preload]}" \
    "$rss" "${base_rss[$preload]}" "$rss_ratio" "$rss_range (${base_range[$preload]})"
  counter_rows+=("$(printf "$cfmt" "${rows[$i]}" "$label" "${counters[@]}")")
  if over "$ir" "${base_ir[$preload]}" 1.15; then
    failures+=("${rows[$i]}: $ir instructions, $ir_ratio x the baseline's ${base_ir[$preload]} (bound 1.15)")
    breakdown+=("$name")
  fi
  if over "$rss" "${base_rss[$preload]}" 1.1; then
    failures+=("${rows[$i]}: peak RSS $rss KB, $rss_ratio x the baseline's ${base_rss[$preload]} KB (bound 1.1)")
  fi
done
printf "$fmt" baseline plain "${base_ir[0]}" 1.000 "${base_us[0]}" "${base_us[0]}" \
  "${base_rss[0]}" "${base_rss[0]}" 1.000 "${base_range[0]}"
printf "$fmt" baseline +kdrsim "${base_ir[1]}" 1.000 "${base_us[1]}" "${base_us[1]}" \
  "${base_rss[1]}" "${base_rss[1]}" 1.000 "${base_range[1]}"

# The same runs as the kernel's counters saw them, and whether any run's peak
# came before its exit (then the figure above is that earlier peak).
printf '\nMemory of the same runs, KB, median smallest-largest (not checked):\n'
printf "$cfmt\n" command baseline "RSS (page tables)" "VmHWM at exit" "wait4 ru_maxrss" "runs whose peak came before the exit"
printf '%s\n' "${counter_rows[@]}"
for preload in 0 1; do
  label=plain; [ "$preload" = 1 ] && label=+kdrsim
  mapfile -t fields <<<"${base_counters[$preload]}"
  printf "$cfmt\n" baseline "$label" "${fields[@]}"
done

if [ ${#failures[@]} -eq 0 ]; then
  printf '\nAll commands within 1.15 x the baseline instructions and 1.1 x its peak RSS.\n'
  exit 0
fi
printf '\nOver the bound:\n'
printf '  %s\n' "${failures[@]}"
for name in "${breakdown[@]}"; do
  printf '\nWhere the instructions of %s go (callgrind_annotate, top functions):\n' "${name//_/ }"
  callgrind_annotate --inclusive=no "$work/$name.cg" 2>/dev/null |
    awk '/file:function/ { on = 1; next } on && !/^-+$/ && n++ < 20'
done
[ "$check" = 1 ] && exit 1
exit 0
