# The host's expectations of kdr's cases in the guest (kdr-cases.sh), sourced
# by check.sh.

# What the caller of a session must get of each kept descriptor, and the
# refusal's error: ptrace and pidfd_getfd say EPERM; /proc says EACCES (the
# device itself would say EPERM to an open without the port right).
kept_refusals=("PTRACE_ATTACH refused EPERM" "PTRACE_SEIZE refused EPERM" "/proc/PID/fd/N refused EACCES"
               "/proc/PID/mem refused EACCES" "pidfd_getfd refused EPERM")
kept_takes=("PTRACE_ATTACH taken" "PTRACE_SEIZE taken" "/proc/PID/fd/N taken" "/proc/PID/mem taken"
            "pidfd_getfd taken")

# keptprobe's findings, line for line; the session's accesses are those of
# `kdrio ea 0` in the same boot, and it was ended by the caller's quit signal.
check_kept_case() {
    local boot=$1 name=$2 dir=$3 board=$4 foreign=$5
    local outcomes=("${kept_refusals[@]}") quit="quit signal 3, no core dump, no core file"
    if [ "$name" = kept-root ]; then
        outcomes=("${kept_takes[@]}") quit="quit signal 3, core dumped, core file"
    fi
    local descriptors=() descriptor outcome
    mapfile -t descriptors < <(sed -n 's/^descriptor \([0-9]*\) close-on-exec$/\1/p; s/^descriptor \([0-9]*\) inherited$/\1/p' "$dir/run.out")
    {
        echo "answer ok $(cat "$work/$boot/ea/run.out")"
        echo "descriptors 2"
        for descriptor in "${descriptors[@]}"; do echo "descriptor $descriptor close-on-exec"; done
        for descriptor in "${descriptors[@]}"; do
            for outcome in "${outcomes[@]}"; do echo "descriptor $descriptor $outcome"; done
        done
        echo "$quit"
    } > "$scratch/expected.out"
    same_file "findings" "$scratch/expected.out" "$dir/run.out"
    [ "$(cat "$dir/run.status")" = "exit 0" ] || problem "keptprobe: $(cat "$dir/run.status"): $(head -c 300 "$dir/run.err")"
    { head -1 "$dir/run.err" | grep -qE '^Exception EQuit dans le module kdr dans [0-9A-F]{8}\.$' &&
      [ "$(sed -n 2p "$dir/run.err")" = "Frappes de la touche de sortie." ]; } ||
        problem "the session's report of the quit signal: $(head -c 300 "$dir/run.err")"
    window "$work/$boot" "$(cat "$work/$boot/ea/index")" | grep -E " $board_ports " > "$scratch/expected.accesses"
    same_file "board port accesses (those of kdrio ea 0)" "$scratch/expected.accesses" "$board"
    [ -s "$foreign" ] && problem "accesses outside the board's ports: $(tr '\n' ';' < "$foreign" | head -c 400)"
    return 0
}

# The turns of the board (kdr-cases.sh, kdr_case_fair): beside the sample and the
# session no kdrio run failed, the middle run took at most two scans more than
# alone (holders that take the board again at once add some three scans under
# this emulated processor, and on a machine of its own keep runs waiting until
# their 2 s are up) and the slowest under a second, the sample kept four fifths
# of the rate it reaches alone, and the session had its turns.
check_fair_case() {
    local dir=$1 top value
    figure() { sed -n "s/^$2 //p" "$dir/$1"; }
    reached() { sed -n 's/.* \([0-9.]*\) Hz reached.*/\1/p' "$dir/$1"; }
    top=$(cat "$dir/top")
    [ -n "$top" ] || { problem "no highest rate of ead0-7"; return 0; }
    [ "$(figure kdrio-busy failed)" = 0 ] ||
        problem "$(figure kdrio-busy failed) of $(figure kdrio-busy runs) kdrio runs failed: $(head -c 300 "$dir/kdrio-busy.failure" 2>/dev/null)"
    local alone busy slowest scan_us
    alone=$(figure kdrio-alone middle_us) busy=$(figure kdrio-busy middle_us) slowest=$(figure kdrio-busy slowest_us)
    scan_us=$(awk -v top="$top" 'BEGIN { printf "%d", 1000000 / top }')
    [ "$busy" -le $((alone + 2 * scan_us)) ] ||
        problem "the middle kdrio run took $busy us beside the others, $alone us alone (a scan: $scan_us us)"
    [ "$slowest" -lt 1000000 ] || problem "the slowest kdrio run took $slowest us"
    value=$(awk -v busy="$(reached sample-busy)" -v alone="$(reached sample-alone)" 'BEGIN { print (busy >= 0.8 * alone) ? "kept" : "lost" }')
    [ "$value" = kept ] ||
        problem "the sample reached $(reached sample-busy) Hz beside the others, $(reached sample-alone) Hz alone"
    local answers others
    answers=$(wc -l < "$dir/session.out")
    others=$(grep -vcx 'ok 0' "$dir/session.out")
    [ "$answers" -gt 50 ] && [ "$others" = 0 ] ||
        problem "the session answered $answers requests, $others of them other than ok 0: $(grep -vx 'ok 0' "$dir/session.out" | head -3 | tr '\n' ';')"
    return 0
}
