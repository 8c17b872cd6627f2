# The expectations of the boot kdrvm=access and of kdr-access check under
# lockdown (cases in access-cases.sh), sourced by check.sh.

# The lines of kdr-access check that are not "ok", for each case, with the
# program's address in a report written ADDRESS; "-" for none.
access_expected_failures() {
    local fix_node="mknod -m 0600 /dev/port c 1 4 && udevadm trigger --action=change /dev/port"
    local e2e="FAIL kdrio eb 0: status 1, Exception EInOutError dans le module kdrio dans ADDRESS."
    case $1 in
        check-member|check-root|setuid-fallback|readme-check) echo - ;;
        no-node) printf '%s\n' "FAIL /dev/port: absent; fix, as root: $fix_node (or reboot)" \
            "skip /dev/port owner, group and mode: no port device to look at" \
            "$e2e Fichier introuvable.; fix: the lines above" ;;
        not-a-device) printf '%s\n' "FAIL /dev/port: a regular empty file, not the port device; fix, as root: rm /dev/port && $fix_node" \
            "skip /dev/port owner, group and mode: no port device to look at" \
            "$e2e Erreur E/S 13.; fix: the lines above" ;;
        # /dev/zero in its place reads as a board whose inputs are all 0.
        other-device) printf '%s\n' "FAIL /dev/port: character device 1,5, not 1,4; fix, as root: rm /dev/port && $fix_node" \
            "skip /dev/port owner, group and mode: no port device to look at" ;;
        node-kmem) printf '%s\n' "FAIL /dev/port owner, group and mode: root:kmem 0640, not root:kdr 0660; fix, as root: udevadm control --reload && udevadm trigger --action=change /dev/port" \
            "$e2e Erreur E/S 13.; fix: the lines above" ;;
        added-not-logged-in) printf '%s\n' "FAIL membership of kdr: alice was added to kdr, but this login began before; fix: log in again" \
            "$e2e Erreur E/S 13.; fix: the lines above" ;;
        outsider) printf '%s\n' "FAIL membership of kdr: bob is not in kdr; fix, as root: adduser bob kdr, then log in again" \
            "$e2e Erreur E/S 13.; fix: the lines above" ;;
        kdriof-no-cap) echo "FAIL kdriof: neither cap_sys_rawio nor set-user-ID root; fix, as root: setcap cap_sys_rawio+p /usr/bin/kdriof" ;;
        kdrio-no-cap) printf '%s\n' "FAIL kdrio: neither cap_sys_rawio nor set-user-ID root; fix, as root: setcap cap_sys_rawio+p /usr/bin/kdrio" \
            "$e2e Erreur E/S 1.; fix: the lines above" ;;
        nosuid) printf '%s\n' "FAIL nosuid mount: the drivers lie under /mnt/nosuid, mounted nosuid: the kernel ignores their capability and set-user-ID bit; fix: install them on a file system mounted without nosuid" \
            "$e2e Erreur E/S 1.; fix: the lines above" ;;
        # A holder stopped with the board (vmhelper hold): the try waits its
        # 2 s and the check names the holder.
        board-held) echo "$e2e Erreur E/S 11.; fix: the board is held by process PID (vmhelper, user root, stopped): wait until it is done, or ask its user to end it (a program stopped inside an operation keeps the board until it goes on)" ;;
        lockdown-check) printf '%s\n' "FAIL lockdown: integrity: the kernel forbids /dev/port even to root; fix: boot without lockdown (secure boot off in the firmware, no lockdown= on the kernel command line)" \
            "$e2e Erreur E/S 1.; fix: the lines above" ;;
        *) return 1 ;;
    esac
}

# A check's output: a heading, the conditions in their order, a last line;
# the lines that are not "ok" as expected, and the status that goes with them.
check_access_output() {
    local name=$1 dir=$2 accesses=$3 user=${4#login:}
    local conditions=(lockdown /dev/port "/dev/port owner, group and mode" "membership of kdr"
                      kdrio kdriof "nosuid mount" "board lock" "kdrio eb 0")
    local lines=() i
    mapfile -t lines < <(sed -E -e 's/ dans [0-9A-F]{8}\./ dans ADDRESS./' -e 's/process [0-9]+ /process PID /' "$dir/run.out")
    [ ${#lines[@]} = 11 ] || { problem "${#lines[@]} lines, not 11: $(head -c 600 "$dir/run.out")"; return; }
    [[ ${lines[0]} == "kdr-access check: user $user, drivers in "/* ]] || problem "heading: ${lines[0]}"
    for i in "${!conditions[@]}"; do
        [[ ${lines[i + 1]} =~ ^(ok|FAIL|skip)\ +${conditions[i]//\//\\/}: ]] ||
            problem "line $((i + 2)) is not the condition ${conditions[i]}: ${lines[i + 1]}"
    done
    printf '%s\n' "${lines[@]:1:9}" | grep -v '^ok   ' > "$scratch/not-ok"
    access_expected_failures "$name" | sed '/^-$/d' > "$scratch/expected-not-ok"
    same_file "the lines not ok" "$scratch/expected-not-ok" "$scratch/not-ok"
    if grep -q '^FAIL' "$scratch/expected-not-ok"; then
        [ "$(cat "$dir/run.status")" = "exit 1" ] || problem "status $(cat "$dir/run.status"), not exit 1"
        [[ ${lines[10]} == "kdr-access: $user cannot use the board: $(grep -c '^FAIL' "$scratch/expected-not-ok") condition(s) failed" ]] ||
            problem "last line: ${lines[10]}"
    else
        [ "$(cat "$dir/run.status")" = "exit 0" ] || problem "status $(cat "$dir/run.status"), not exit 0"
        [ "${lines[10]}" = "kdr-access: $user can use the board" ] || problem "last line: ${lines[10]}"
    fi
    [ -s "$dir/run.err" ] && problem "standard error: $(head -c 300 "$dir/run.err")"
    # The try reads the board where it succeeds, and writes nothing.
    if [[ ${lines[9]} == "ok   kdrio eb 0: "* ]]; then
        [ -s "$accesses" ] || [ "$name" = other-device ] || problem "the try read no port"
    else
        [ -s "$accesses" ] && problem "a failed try touched ports: $(tr '\n' ';' < "$accesses")"
    fi
}

# Each line of the README's marked set-up blocks ran as written, with status
# 0 and nothing on standard error; the lines that show a state show the right one.
check_readme_line() {
    local dir=$1 line
    line=$(sed -n 2p "$dir/args")
    line=${line#cd /src && }
    line=${line#PATH=/usr/local/bin:/usr/bin:/bin && }
    [ "$(cat "$dir/run.status")" = "exit 0" ] || problem "[$line] ended with $(cat "$dir/run.status")"
    [ -s "$dir/run.err" ] && problem "[$line] wrote on standard error: $(head -c 300 "$dir/run.err")"
    case $line in
        "ls -l /dev/port"*)
            grep -Eq '^crw-rw---- +1 root +kdr +1, +4 .* /dev/port$' "$dir/run.out" ||
                problem "[$line] shows $(cat "$dir/run.out")" ;;
        /usr/sbin/getcap*)
            [ "$(cat "$dir/run.out")" = "$(printf '%s\n' '/usr/local/bin/kdrio cap_sys_rawio=p' '/usr/local/bin/kdriof cap_sys_rawio=p')" ] ||
                problem "[$line] shows $(cat "$dir/run.out")" ;;
        # Port 0x304 reads 0x96 in this boot: digital input 0 is 0.
        "kdrio eb 0"*)
            [ "$(cat "$dir/run.out")" = 0 ] || problem "[$line] shows $(cat "$dir/run.out")" ;;
        "kdr-access check"*)
            check_access_output readme-check "$dir" "$accesses" alice ;;
    esac
}

check_access_case() {
    local name=$1 dir=$2 accesses=$3
    local foreign
    foreign=$(grep -Ev "^read $board_ports " "$accesses" | tr '\n' ';')
    [ -n "$foreign" ] && problem "accesses other than reads of the board: $foreign"
    case $name in
        setup)
            [ "$(cat "$dir/run.status")" = "exit 0" ] || problem "status $(cat "$dir/run.status")"
            [ "$(cat "$dir/run.out")" = "kdr-access: the members of the group kdr may use the board from their next login; add one with: adduser USER kdr" ] ||
                problem "setup said: $(cat "$dir/run.out")"
            [ -s "$dir/run.err" ] && problem "standard error: $(head -c 300 "$dir/run.err")"
            [ "$(cat "$dir/drivers")" = "$(printf 'root:root 755\nroot:root 755')" ] || problem "drivers: $(cat "$dir/drivers")"
            [ "$(cat "$dir/caps")" = "$(printf '%s\n' '/usr/bin/kdrio cap_sys_rawio=p' '/usr/bin/kdriof cap_sys_rawio=p')" ] ||
                problem "capabilities: $(cat "$dir/caps")"
            # A system group, without members yet.
            [[ $(cat "$dir/group") =~ ^kdr:x:([0-9]+):$ ]] && [ "${BASH_REMATCH[1]}" -lt 1000 ] ||
                problem "the group: $(cat "$dir/group")"
            ;;
        readme-*) check_readme_line "$dir" ;;
        *)
            access_expected_failures "$name" > /dev/null || { problem "no expectation written for $name"; return; }
            check_access_output "$name" "$dir" "$accesses" "$(cat "$dir/user")"
            ;;
    esac
}

# Every line of the README's blocks marked for this stage has its case.
check_readme_blocks() {
    local readme=$here/../../README.md n=0 block count i missing=
    for block in installed by-hand; do
        n=$((n + 1))
        count=$(awk -v want=$n '
            /^<!-- run line for line by the real-kernel stage/ { marked++; next }
            marked == want && /^```sh$/ { inside = 1; next }
            inside && /^```$/ { exit }
            inside { lines++ } END { print lines + 0 }' "$readme")
        [ "$count" -gt 0 ] || missing="$missing block $block has no lines;"
        for i in $(seq 1 "$count"); do
            [ -f "$work/access/readme-$block-$i/index" ] || missing="$missing readme-$block-$i;"
        done
    done
    if [ -z "$missing" ]; then
        passed=$((passed + 1)); echo "PASS access/readme-blocks-all-run"
    else
        failed=$((failed + 1)); echo "FAIL access/readme-blocks: not run:$missing"
    fi
}
