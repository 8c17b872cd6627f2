# The cases of the test machine, run by /init as root (busybox sh).
#
# Every case is one run of a program through vmhelper, and leaves in
# /results/NAME/: index (its number; a marker byte is written to the marker
# port before the run, so that the host finds the run's window, the accesses
# up to the next marker, in QEMU's access trace), user,
# replay (how the host gets the expected result: "board" runs the same
# command under the simulated board with the same port values, "board+fail=E"
# the same with the open of the port device failing with errno E (the first
# open, the board lock's), "together" two callers at once, "simboard"
# runs the same kdrsim command line, "none" has the expectations written out in
# the host's script), program, args, the run's out, err and status, the result
# file's content and owner for kdriof, and the state of /dev/port after the run.

marker_port=0x4f0
index=0
prepare=:
finish=:

identity() {
    case $1 in
        root) echo -u 0 -g 0 -G 0 ;;
        alice) echo -u 1000 -g 1000 -G 1000,990 ;;   # in the port group kdr
        bob) echo -u 1001 -g 1001 -G 1001 ;;         # outside it
        # Logged in anew: the groups that the group database gives now.
        login:*) echo -u "$(id -u "${1#login:}")" -g "$(id -g "${1#login:}")" -G "$(id -G "${1#login:}" | tr ' ' ,)" ;;
    esac
}

# kase NAME USER REPLAY PROGRAM ARGS...
kase() {
    name=$1 user=$2 replay=$3 program=$4
    shift 4
    index=$((index + 1))
    r=/results/$name
    mkdir "$r"
    echo "$index" > "$r/index"
    echo "$user" > "$r/user"
    echo "$replay" > "$r/replay"
    echo "$program" > "$r/program"
    for argument in "$@"; do printf '%s\n' "$argument"; done > "$r/args"
    if [ -c /dev/port ] && [ "$boot" != lockdown ]; then
        # Never 0, which ends the last window.
        vmhelper mark $marker_port $(( (index - 1) % 255 + 1 ))
    fi
    $prepare
    vmhelper run "$r/run" $(identity "$user") -- "$program" "$@"
    $finish
    prepare=: finish=:
    result=$(dirname "$program")/fdll32.txt
    if [ -L "$result" ]; then
        echo link > "$r/file.type"
    elif [ -f "$result" ]; then
        stat -c %u "$result" > "$r/file.owner"
        cp "$result" "$r/file"
        rm -f "$result"
    fi
    stat -c '%F %U:%G %a' /dev/port > "$r/node" 2>/dev/null || echo absent > "$r/node"
}

# The node as devtmpfs makes it, and as the kdr udev rule leaves it.
node_as_made() { chown 0:0 /dev/port && chmod 0600 /dev/port; }
node_as_udev() { chgrp 990 /dev/port && chmod 0660 /dev/port; }
# As udev's own default rules leave it on Debian, without the kdr rule.
node_as_debian() { chgrp 15 /dev/port && chmod 0640 /dev/port; }

users_and_copies() {
    chmod 1777 /tmp
    mkdir -p /opt/kdr/cap /opt/kdr/capep /opt/kdr/suid /home/alice/lab /home/alice/eplab \
        /home/alice/suidlab /home/bob
    chown -R 1000:1000 /home/alice
    chown 1001:1001 /home/bob
    for program in kdrio kdriof; do
        cp /opt/kdr/bin/$program /opt/kdr/cap/$program
        setcap cap_sys_rawio+p /opt/kdr/cap/$program
        # The older set-up, effective at exec: the drivers lower it themselves.
        cp /opt/kdr/bin/$program /opt/kdr/capep/$program
        setcap cap_sys_rawio+ep /opt/kdr/capep/$program
        cp /opt/kdr/bin/$program /opt/kdr/suid/$program
        chown 0:990 /opt/kdr/suid/$program
        chmod 4750 /opt/kdr/suid/$program
    done
    getcap /opt/kdr/cap/kdrio /opt/kdr/cap/kdriof /opt/kdr/capep/kdrio /opt/kdr/capep/kdriof
    ls -l /opt/kdr/suid
    # alice starts the drivers through links in directories of her own.
    ln -s /opt/kdr/cap/kdriof /home/alice/lab/kdriof
    ln -s /opt/kdr/capep/kdriof /home/alice/eplab/kdriof
    ln -s /opt/kdr/suid/kdriof /home/alice/suidlab/kdriof
}

cases_main() {
    bin=/opt/kdr/bin
    node_as_made
    # 1. Every command as root, against the devices at the board's ports.
    kase ea root board $bin/kdrio ea 0
    kase nea root board $bin/kdrio nea 3
    kase ead root board $bin/kdrio ead 5
    kase nead root board $bin/kdrio nead 7
    kase sa root board $bin/kdrio sa 1 200
    kase nsa root board $bin/kdrio nsa 1
    kase rsa root board $bin/kdrio rsa 0
    kase sad root board $bin/kdrio sad 0 4.5
    kase nsad root board $bin/kdrio nsad 1
    kase rsad root board $bin/kdrio rsad 1
    kase eb root board $bin/kdrio eb 2
    kase neb root board $bin/kdrio neb 12
    kase sb root board $bin/kdrio sb 2 1
    kase nsb root board $bin/kdrio nsb 9
    kase rsb root board $bin/kdrio rsb 0
    kase titre root board $bin/kdrio titre
    kase detail root board $bin/kdrio detail
    kase stdea root board $bin/kdrio stdea 6
    kase stdnea root board $bin/kdrio stdnea 8
    kase stdead root board $bin/kdrio stdead 2
    kase stdnead root board $bin/kdrio stdnead 0
    kase stdsa root board $bin/kdrio stdsa 0 255
    kase stdnsa root board $bin/kdrio stdnsa 65537
    kase stdrsa root board $bin/kdrio stdrsa 5
    kase stdsad root board $bin/kdrio stdsad 1 9
    kase stdnsad root board $bin/kdrio stdnsad 0
    kase stdrsad root board $bin/kdrio stdrsad 0
    kase stdeb root board $bin/kdrio stdeb 15
    kase stdneb root board $bin/kdrio stdneb 16
    kase stdsb root board $bin/kdrio stdsb 15 0
    kase stdnsb root board $bin/kdrio stdnsb 15
    kase stdrsb root board $bin/kdrio stdrsb 3
    kase stdtitre root board $bin/kdrio stdtitre
    kase stddetail root board $bin/kdrio stddetail
    # Both blocks, the other actions and the numbers out of range.
    kase ea-block2 root board $bin/kdrio ea 4
    kase ea-out-of-range root board $bin/kdrio ea 9
    kase ead-block1 root board $bin/kdrio ead 1
    kase eb-block2 root board $bin/kdrio eb 9
    kase sb-clear root board $bin/kdrio sb 13 0
    kase sb-query root board $bin/kdrio sb 10 2
    kase sb-query-clear root board $bin/kdrio sb 0 2
    kase sb-other root board $bin/kdrio sb 1 5
    kase sb-negative-action root board $bin/kdrio sb 9 -1
    kase sb-out-of-range root board $bin/kdrio sb 16 1
    kase sad-half root board $bin/kdrio sad 1 7.5
    kase sad-out-of-range root board $bin/kdrio sad 0 9.000001
    kase sa-no-number root board $bin/kdrio sa
    kase unknown-name root board $bin/kdrio EA 0
    # kdriof: the same accesses, the line in its result file.
    kase f-ea root board $bin/kdriof ea 3
    kase f-sad root board $bin/kdriof sad 1 1.5
    kase f-sb root board $bin/kdriof sb 7 1
    kase f-stdsb root board $bin/kdriof stdsb 8 2
    kase f-detail root board $bin/kdriof detail
    kase f-empty-name root board $bin/kdriof nea 9
    # The failures: no device node, and the arithmetic ones.
    prepare='rm /dev/port' finish='mknod -m 0600 /dev/port c 1 4'
    kase no-node root board+fail=2 $bin/kdrio ea 0
    prepare='rm /dev/port' finish='mknod -m 0600 /dev/port c 1 4'
    kase f-no-node root board+fail=2 $bin/kdriof sb 3 1
    kase overflow root board $bin/kdrio ea 1e400
    kase invalid-op root board $bin/kdrio rsa 1e19
    kase f-invalid-op root board $bin/kdriof rsa 1e19
    kase round-volts root board $bin/kdrio sad 0 1e300
    kase round-value root board $bin/kdrio sa 0 1e300
    kase not-a-number root board $bin/kdrio ea abc

    # 2. The README's access table.
    users_and_copies
    kase table-root root board $bin/kdrio ea 0
    node_as_udev
    kase table-group-plain alice board+fail=1 $bin/kdrio ea 0
    kase table-group-cap alice board /opt/kdr/cap/kdrio ea 0
    kase table-group-cap-f alice board /home/alice/lab/kdriof sb 3 1
    kase table-group-cap-ep alice board /opt/kdr/capep/kdrio ea 0
    kase table-group-cap-ep-f alice board /home/alice/eplab/kdriof sb 3 1
    kase table-outsider-cap bob board+fail=13 /opt/kdr/cap/kdrio ea 0
    node_as_made
    kase table-suid-as-made alice board /opt/kdr/suid/kdrio ea 0
    kase table-suid-as-made-f alice board /home/alice/suidlab/kdriof eb 1
    node_as_debian
    kase table-suid-kmem alice board /opt/kdr/suid/kdrio ea 0
    kase table-group-cap-kmem alice board+fail=13 /opt/kdr/cap/kdrio ea 0
    node_as_udev
    kase table-suid-udev alice board /opt/kdr/suid/kdrio ea 0
    kase table-suid-udev-f alice board /home/alice/suidlab/kdriof eb 1

    # 3. The right to open the port device serves the port accesses only.
    ln -s /dev/port /home/alice/lab/fdll32.txt
    kase link-cap alice none /home/alice/lab/kdriof titre
    ln -s /dev/port /home/alice/eplab/fdll32.txt
    kase link-cap-ep alice none /home/alice/eplab/kdriof titre
    ln -s /dev/port /home/alice/suidlab/fdll32.txt
    kase link-suid alice none /home/alice/suidlab/kdriof titre
    # What the check would see: root follows the link into ports 0x000 up.
    mkdir -p /root/lab
    ln -s $bin/kdriof /root/lab/kdriof
    ln -s /dev/port /root/lab/fdll32.txt
    kase link-root root none /root/lab/kdriof titre
    rm /home/alice/lab/fdll32.txt /home/alice/eplab/fdll32.txt /home/alice/suidlab/fdll32.txt \
        /root/lab/fdll32.txt
    kase kdrsim-cap alice simboard $bin/kdrsim --board /stage/sim-board.txt --trace /tmp/alice.trace /opt/kdr/cap/kdrio ea 0
    cp /tmp/alice.trace /results/kdrsim-cap/simtrace 2>/dev/null
    kase kdrsim-cap-ep alice none $bin/kdrsim --board /stage/sim-board.txt --trace /tmp/alice-ep.trace /opt/kdr/capep/kdrio ea 0
    cp /tmp/alice-ep.trace /results/kdrsim-cap-ep/simtrace 2>/dev/null
    kase kdrsim-suid alice simboard $bin/kdrsim --board /stage/sim-board.txt --trace /tmp/alice-suid.trace /opt/kdr/suid/kdrio ea 0
    cp /tmp/alice-suid.trace /results/kdrsim-suid/simtrace 2>/dev/null

    # 4. The udev rule of the documentation, installed as the README says, on
    # the node as devtmpfs makes it; then a member of the group uses the board.
    node_as_made
    udev_rule
    kase udev-group-cap alice board /opt/kdr/cap/kdrio ea 0
    kase kdrsim-cap-root root simboard $bin/kdrsim --board /stage/sim-board.txt --trace /tmp/root.trace /opt/kdr/cap/kdrio ea 0
    cp /tmp/root.trace /results/kdrsim-cap-root/simtrace 2>/dev/null
    kdr_cases_main
    touch /results/complete
}

# together NAME ROUNDS SIDE-A SIDE-B: two callers at once, each a loop of ROUNDS
# rounds of its side's kdrio commands (separated by ":"), one run after the
# other, or a kdr caller (a side "session:..." or "sample:...", kdr-cases.sh);
# every answer is appended to out.a or out.b, a failed run to err.a or
# err.b. The host checks that the accesses of every operation stand together on
# the bus, never interleaved with the other caller's.
together() {
    name=$1 rounds=$2
    index=$((index + 1))
    r=/results/$name
    mkdir "$r"
    echo "$index" > "$r/index"
    echo root > "$r/user"
    echo together > "$r/replay"
    echo "$bin/kdrio" > "$r/program"
    : > "$r/args"
    echo "$rounds" > "$r/rounds"
    echo "$3" > "$r/side.a"
    echo "$4" > "$r/side.b"
    vmhelper mark $marker_port $(( (index - 1) % 255 + 1 ))
    for side in a b; do
        (
            commands=$(cat "$r/side.$side")
            case $commands in
                session:*|sample:*) kdr_side "$r" "$side" "$rounds" ;;   # kdr-cases.sh
                *)
                    round=0
                    while [ $round -lt "$rounds" ]; do
                        old_ifs=$IFS IFS=:
                        for command in $commands; do
                            IFS=$old_ifs
                            $bin/kdrio $command >> "$r/out.$side" 2>> "$r/err.$side" ||
                                echo "$command: status $?" >> "$r/err.$side"
                        done
                        IFS=$old_ifs
                        round=$((round + 1))
                    done
                    ;;
            esac
        ) &
    done
    wait
    stat -c '%F %U:%G %a' /dev/port > "$r/node"
}

# Booted with two processors, so that the two callers really run at once: two
# readings of inputs of one block (one select port, one data port), and two
# callers setting and clearing bits of one output port.
cases_together() {
    bin=/opt/kdr/bin
    together together-ea 20 "ea 0" "ea 1"
    together together-sb 50 "sb 0 1:sb 0 0" "sb 1 1:sb 1 0"
    kdr_cases_together
    touch /results/complete
}

udev_rule() {
    out=/results/udev-rule
    mkdir -p $out /run/udev /etc/udev/rules.d
    /lib/systemd/systemd-udevd --daemon > $out/log 2>&1
    udevadm trigger --action=change /dev/port >> $out/log 2>&1
    udevadm settle >> $out/log 2>&1
    stat -c '%F %U:%G %a' /dev/port > $out/before
    cp /stage/60-kdr-port.rules /etc/udev/rules.d/
    udevadm control --reload >> $out/log 2>&1
    udevadm trigger --action=change /dev/port >> $out/log 2>&1
    udevadm settle >> $out/log 2>&1
    stat -c '%F %U:%G %a' /dev/port > $out/after
    udevadm control --exit >> $out/log 2>&1
}

# The extreme bytes: the ports of one block all ones, those of the other all zeros,
# the digital outputs the other way round (sb sets a bit from zeros, clears one from ones).
cases_edge() {
    bin=/opt/kdr/bin
    kase ea-ones root board $bin/kdrio ea 0
    kase ea-zeros root board $bin/kdrio ea 4
    kase ead-ones root board $bin/kdrio ead 3
    kase ead-zeros root board $bin/kdrio stdead 7
    kase eb-ones root board $bin/kdrio eb 7
    kase eb-zeros root board $bin/kdrio stdeb 8
    kase sb-set-from-zeros root board $bin/kdrio sb 3 1
    kase sb-clear-from-ones root board $bin/kdrio sb 14 0
    kase sb-query-zeros root board $bin/kdrio stdsb 5 2
    kase sb-query-ones root board $bin/kdrio sb 15 2
    kase sa-extremes root board $bin/kdrio sa 0 0
    kase sad-extremes root board $bin/kdrio sad 1 0
    kase f-ead-ones root board $bin/kdriof ead 1
    kase f-sb-set root board $bin/kdriof stdsb 4 1
    touch /results/complete
}

# Booted with lockdown=integrity: the port device is closed even to root.
cases_lockdown() {
    bin=/opt/kdr/bin
    kase lockdown-root root board+fail=1 $bin/kdrio ea 0
    kase lockdown-root-f root board+fail=1 $bin/kdriof sb 3 1
    users_and_copies
    node_as_udev
    kase lockdown-cap alice board+fail=1 /opt/kdr/cap/kdrio ea 0
    access_under_lockdown
    touch /results/complete
}

# The access set-up on a fresh machine: the boot kdrvm=access.
. /stage/access-cases.sh
# kdr: its kept descriptors under attack, and kdr callers among the drivers.
. /stage/kdr-cases.sh
