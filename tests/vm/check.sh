#!/usr/bin/env bash
# The checks of the virtual-machine stage, after its boots (called by stage.sh):
#   check.sh BUILD_DIR WORK_DIR MARKER_PORT START_TIME
# Each case of the guest is compared with its expectation: the same command
# under the simulated board given the same port values, or the outcome written
# out below; the accesses are taken from QEMU's trace of the I/O ports.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 work=$2 marker_port=$3 started=$4
helper=$build/tests/vm/vmhelper
# The guest's environment: no locale (C), as in the guest, which has none.
replay() { env -i PATH=/usr/bin:/bin HOME=/ TERM=linux "$helper" run "$@"; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

passed=0 failed=0
declare -a problems
problem() { problems+=("$*"); }

# A refused open of the device is refused at the first open a run makes: the
# board lock's.
board_file() {   # board_file BOOT FAILING-ERRNO: the boot's readbacks, and the open failing if asked
    local entry
    while read -r entry; do echo "port ${entry%=*} = ${entry#*=}"; done < "$work/$1/readbacks"
    [ -n "$2" ] && echo "fail lockopen 1 errno $2"
    return 0
}

# The board's ports, 0x300-0x304 and 0x310-0x314, as they stand in the trace.
board_ports='0x3(0[0-4]|1[0-4])'
is_board_port() { [[ $1 =~ ^$board_ports$ ]]; }

# The accesses of case INDEX in boot DIR: the lines between its marker and the next.
window() {
    awk -v mark="write $marker_port" -v want="$2" '
        index($0, mark " ") == 1 { n++; seen = (n == want); next }
        seen' "$1/io.trace"
}

uid_of() { case $1 in root) echo 0 ;; alice) echo 1000 ;; bob) echo 1001 ;; esac; }

same_file() {   # same_file WHAT EXPECTED ACTUAL
    if ! cmp -s "$2" "$3"; then
        problem "$1 differs: expected $(od -An -c "$2" | tr -s ' ' | head -c 300), got $(od -An -c "$3" 2>/dev/null | tr -s ' ' | head -c 300)"
    fi
}

# The host's copy of a guest program path, with the guest's base name.
host_program() {
    local name=$(basename "$1")
    mkdir -p "$scratch/bin"
    case $name in
        kdrio|kdriof) cp "$build/bin/$name" "$scratch/bin/$name"; echo "$scratch/bin/$name" ;;
        kdrsim) echo "$build/bin/kdrsim" ;;
        *) echo "unknown guest program $1" >&2; echo /nonexistent ;;
    esac
}

check_case() {
    local boot=$1 dir=$2 name
    name=$(basename "$dir")
    problems=()
    local index user replay program
    index=$(cat "$dir/index") user=$(cat "$dir/user") replay=$(cat "$dir/replay") program=$(cat "$dir/program")
    local args=()
    mapfile -t args < "$dir/args"
    local accesses=$scratch/accesses foreign=$scratch/foreign board=$scratch/board-accesses
    # Under lockdown no marker can be written: the whole boot is the window,
    # and only the board's ports are looked at.
    if [ "$boot" = lockdown ]; then
        grep -E " $board_ports " "$work/lockdown/io.trace" > "$accesses"
    else
        window "$work/$boot" "$index" > "$accesses"
    fi
    : > "$foreign"; : > "$board"
    local direction port value
    while read -r direction port value; do
        if is_board_port "$port"; then echo "$direction $port $value" >> "$board"
        else echo "$direction $port $value" >> "$foreign"; fi
    done < "$accesses"

    rm -rf "$scratch/bin" "$scratch/expected"* "$scratch/sim.trace"
    case $replay in
        board|board+fail=*)
            local errno=
            [ "$replay" = board ] || errno=${replay#board+fail=}
            board_file "$boot" "$errno" > "$scratch/board.txt"
            local copy
            copy=$(host_program "$program")
            replay "$scratch/expected" -- "$build/bin/kdrsim" --board "$scratch/board.txt" \
                --trace "$scratch/sim.trace" "$copy" "${args[@]}"
            for part in out err status; do same_file "$part" "$scratch/expected.$part" "$dir/run.$part"; done
            touch "$scratch/sim.trace"
            grep -E '^(read|write) ' "$scratch/sim.trace" > "$scratch/expected.accesses" || true
            same_file "board port accesses" "$scratch/expected.accesses" "$board"
            [ -s "$foreign" ] && problem "accesses outside the board's ports: $(tr '\n' ';' < "$foreign" | head -c 400)"
            if [ "$(basename "$program")" = kdriof ]; then
                if [ -f "$scratch/bin/fdll32.txt" ]; then
                    same_file "result file" "$scratch/bin/fdll32.txt" "$dir/file"
                    [ "$(cat "$dir/file.owner" 2>/dev/null)" = "$(uid_of "$user")" ] ||
                        problem "result file owned by uid $(cat "$dir/file.owner" 2>/dev/null), not by the caller"
                else
                    [ -e "$dir/file" ] && problem "result file exists in the guest, not under the simulated board"
                fi
            fi
            ;;
        simboard)
            local mapped=() argument
            for argument in "${args[@]}"; do
                case $argument in
                    /stage/*) mapped+=("$here/${argument#/stage/}") ;;
                    /tmp/*.trace) mapped+=("$scratch/sim.trace") ;;
                    /opt/kdr/*/kdrio|/opt/kdr/*/kdriof) mapped+=("$(host_program "$argument")") ;;
                    *) mapped+=("$argument") ;;
                esac
            done
            replay "$scratch/expected" -- "$build/bin/kdrsim" "${mapped[@]}"
            for part in out err status; do same_file "$part" "$scratch/expected.$part" "$dir/run.$part"; done
            touch "$scratch/sim.trace"
            same_file "simulator trace" "$scratch/sim.trace" "$dir/simtrace"
            [ -s "$accesses" ] && problem "the real ports were reached: $(tr '\n' ';' < "$accesses" | head -c 400)"
            ;;
        none)
            check_written_out "$name" "$dir" "$accesses"
            ;;
        access)
            check_access_case "$name" "$dir" "$accesses" "$board"
            ;;
        kept)
            check_kept_case "$boot" "$name" "$dir" "$board" "$foreign"
            ;;
        fair)
            check_fair_case "$dir"
            [ -s "$foreign" ] && problem "accesses outside the board's ports: $(tr '\n' ';' < "$foreign" | head -c 400)"
            ;;
        together)
            check_together "$boot" "$dir" "$board"
            [ -s "$foreign" ] && problem "accesses outside the board's ports: $(tr '\n' ';' < "$foreign" | head -c 400)"
            ;;
        *) problem "unknown replay $replay" ;;
    esac
    [ "$boot" = lockdown ] && ! grep -q '\[integrity\]' "$work/lockdown/lockdown" &&
        problem "the kernel is not in lockdown integrity: $(cat "$work/lockdown/lockdown")"
    if [ ${#problems[@]} = 0 ]; then
        passed=$((passed + 1)); echo "PASS $boot/$name"
    else
        failed=$((failed + 1)); echo "FAIL $boot/$name: $(basename "$program") ${args[*]} as $user"
        printf '     %s\n' "${problems[@]}"
    fi
}

# Two callers at once (cases.sh, together): each loop's answers are those of its
# commands run alone on the simulated board, and the window's board accesses,
# cut into operations of the length of one run's accesses, are each the
# accesses of one of the commands, as many times as the loops ran it. Accesses
# of two operations interleaved leave some operation that is no command's.
check_together() {
    local boot=$1 dir=$2 board=$3 side command rounds
    rounds=$(cat "$dir/rounds")
    board_file "$boot" "" > "$scratch/board.txt"
    : > "$scratch/operations"
    for side in a b; do
        : > "$scratch/round.out"
        local commands=() prefix=
        IFS=: read -ra commands < "$dir/side.$side"
        # A kdr session answers kdrio's line after "ok "; a sample's records hold
        # its values, one a scan.
        case ${commands[0]} in
            session) prefix="ok " commands=("${commands[@]:1}") ;;
            sample)
                commands=("${commands[@]:1}")
                grep -q "^kdr sample: $rounds scans in " "$dir/summary.$side" ||
                    problem "sample: $(head -c 200 "$dir/summary.$side")"
                ;;
        esac
        for command in "${commands[@]}"; do
            rm -f "$scratch/sim.trace"
            # shellcheck disable=SC2086
            replay "$scratch/alone" -- "$build/bin/kdrsim" --board "$scratch/board.txt" \
                --trace "$scratch/sim.trace" "$(host_program "$(cat "$dir/program")")" $command
            [ "$(cat "$scratch/alone.status")" = "exit 0" ] ||
                problem "kdrio $command alone on the simulated board: $(cat "$scratch/alone.status")"
            sed "s/^/$prefix/" "$scratch/alone.out" >> "$scratch/round.out"
            echo "$rounds $(grep -E '^(read|write) ' "$scratch/sim.trace" | paste -sd';')" >> "$scratch/operations"
        done
        for ((round = 0; round < rounds; round++)); do cat "$scratch/round.out"; done > "$scratch/expected.out"
        same_file "answers of loop $side" "$scratch/expected.out" "$dir/out.$side"
        [ -s "$dir/err.$side" ] && problem "loop $side: $(head -c 300 "$dir/err.$side")"
    done
    local verdict
    verdict=$(awk -v operations="$scratch/operations" '
        BEGIN {
            while ((getline line < operations) > 0) {
                count = substr(line, 1, index(line, " ") - 1)
                accesses = substr(line, index(line, " ") + 1)
                left[accesses] += count
                length_of = split(accesses, parts, ";")
            }
        }
        { chunk = chunk (n ? ";" : "") $0; n++ }
        n == length_of {
            operation++
            if (left[chunk] > 0) left[chunk]--
            else if (!bad++) print "operation " operation " is no single operation: " chunk
            chunk = ""; n = 0
        }
        END {
            if (n) print "the window ends within an operation: " chunk
            for (accesses in left) if (left[accesses]) print left[accesses] " operations missing: " accesses
        }' "$board")
    [ -n "$verdict" ] && problem "$(head -c 600 <<< "$verdict")"
    return 0
}

# The cases whose outcome cannot come from the simulated board.
check_written_out() {
    local name=$1 dir=$2 accesses=$3
    case $name in
        link-cap|link-cap-ep|link-suid)
            # kdriof's result file is a link to the port device: the open
            # without the port right fails, and no port is written.
            refused_without_access kdriof "$dir" "$accesses"
            [ "$(cat "$dir/file.type" 2>/dev/null)" = link ] || problem "fdll32.txt is no longer the link"
            ;;
        link-root)
            # The control: root may open the device through the link, and the
            # line "KDR" goes into ports 0x000 to 0x003; so the trace would show
            # it if a driver copy did the same.
            [ "$(cat "$dir/run.status")" = "exit 0" ] || problem "status $(cat "$dir/run.status"), not exit 0"
            printf '%s\n' "write 0x000 0x4b" "write 0x001 0x44" "write 0x002 0x52" "write 0x003 0x0a" > "$scratch/expected.accesses"
            same_file "accesses" "$scratch/expected.accesses" "$accesses"
            [ "$(cat "$dir/file.type" 2>/dev/null)" = link ] || problem "fdll32.txt is no longer the link"
            ;;
        kdrsim-cap-ep)
            # Even under no_new_privs the kernel starts a program whose file
            # capability is effective at exec in secure mode, so the loader
            # ignores the simulator: the run must then reach nothing.
            refused_without_access kdrio "$dir" "$accesses"
            ;;
        *) problem "no expectation written for $name" ;;
    esac
    grep -q '^character special file ' "$dir/node" || problem "/dev/port is no longer the device: $(cat "$dir/node")"
}

# Status 1, nothing on standard output, the EPERM report, no port access.
refused_without_access() {
    local module=$1 dir=$2 accesses=$3
    [ "$(cat "$dir/run.status")" = "exit 1" ] || problem "status $(cat "$dir/run.status"), not exit 1"
    [ -s "$dir/run.out" ] && problem "standard output not empty: $(head -c 100 "$dir/run.out")"
    { [ "$(wc -l < "$dir/run.err")" = 2 ] &&
      head -1 "$dir/run.err" | grep -qE "^Exception EInOutError dans le module $module dans [0-9A-F]{8}\.$" &&
      [ "$(sed -n 2p "$dir/run.err")" = "Erreur E/S 1." ]; } ||
        problem "report is not the EPERM report: $(head -c 200 "$dir/run.err")"
    [ -s "$accesses" ] && problem "ports were accessed: $(tr '\n' ';' < "$accesses" | head -c 400)"
}

# The expectations of kdr-access and the README's set-up blocks.
. "$here/access-check.sh"
# The expectations of kdr's cases.
. "$here/kdr-check.sh"

for boot in main edge lockdown access together; do
    [ -f "$work/$boot/complete" ] || { echo "FAIL $boot: the guest did not finish its cases"; failed=$((failed + 1)); }
    # One marker per case, or the windows would belong to other cases.
    if [ "$boot" != lockdown ]; then
        cases=$(ls "$work/$boot"/*/index 2>/dev/null | wc -l)
        markers=$(grep -c "^write $marker_port " "$work/$boot/io.trace")
        [ "$cases" = "$markers" ] ||
            { echo "FAIL $boot: $markers markers in the trace for $cases cases"; failed=$((failed + 1)); }
    fi
    for dir in $(ls -d "$work/$boot"/*/ 2>/dev/null | sort -V); do
        [ -f "$dir/index" ] && check_case "$boot" "${dir%/}"
    done
done

check_readme_blocks

# The udev rule: without it the node stays as devtmpfs makes it; with it, as
# the README says.
udev=$work/main/udev-rule
if [ "$(cat "$udev/before" 2>/dev/null)" = "character special file root:root 600" ] &&
   [ "$(cat "$udev/after" 2>/dev/null)" = "character special file root:kdr 660" ]; then
    passed=$((passed + 1)); echo "PASS main/udev-rule-gives-group-and-mode"
else
    failed=$((failed + 1))
    echo "FAIL main/udev-rule: before \"$(cat "$udev/before" 2>/dev/null)\", after \"$(cat "$udev/after" 2>/dev/null)\""
    sed 's/^/     /' "$udev/log" 2>/dev/null | head -20
fi

# What the devices received, in order, is what the trace says was written.
grep -E "^write $board_ports " "$work/main/io.trace" | awk '{ printf "%s\n", $3 }' > "$scratch/traced"
od -An -v -tx1 "$work/main/written" 2>/dev/null | tr -s ' ' '\n' | sed '/^$/d; s/^/0x/' > "$scratch/received"
if cmp -s "$scratch/traced" "$scratch/received" && [ -s "$scratch/traced" ]; then
    passed=$((passed + 1)); echo "PASS main/devices-received-the-traced-writes"
else
    failed=$((failed + 1)); echo "FAIL main: the bytes the devices received differ from the traced writes"
fi
if grep -qE "^(read|write) $board_ports " "$work/lockdown/io.trace"; then
    failed=$((failed + 1)); echo "FAIL lockdown: board ports accessed under lockdown"
else
    passed=$((passed + 1)); echo "PASS lockdown/no-board-access-in-the-whole-boot"
fi

echo "vm stage: $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s in all"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
