# kdr in the guest, sourced by cases.sh; the host's expectations are in
# kdr-check.sh. kdr lies in /opt/kdr/many, apart from the drivers.

kdr=/opt/kdr/many/kdr

suid_dumpable() { echo "$1" > /proc/sys/fs/suid_dumpable; }

kdr_copies() {
    cp $kdr /opt/kdr/cap/kdr
    setcap cap_sys_rawio+p /opt/kdr/cap/kdr
    cp $kdr /opt/kdr/suid/kdr
    chown 0:990 /opt/kdr/suid/kdr
    chmod 4750 /opt/kdr/suid/kdr
}

# A session's kept descriptors of the real port device, attacked by its own
# caller (keptprobe): alice, a member of the port group, with the capability
# copy on the node as the udev rule leaves it and with the set-user-ID copy on
# the node as devtmpfs makes it. The control: root's own session, whose
# descriptors root can take and whose memory is dumped, so the check would see
# a take.
kdr_cases_main() {
    kdr_copies
    alice="-u 1000 -g 1000 -G 1000,990 -C /home/alice"
    node_as_udev
    # shellcheck disable=SC2086
    kase kept-cap root kept /bin/keptprobe $alice -- /opt/kdr/cap/kdr
    node_as_made
    # shellcheck disable=SC2086
    kase kept-suid root kept /bin/keptprobe $alice -- /opt/kdr/suid/kdr
    # With set-user-ID programs made dumpable, as an administrator debugging
    # them may set it, the kernel makes the copy dumpable again at each change
    # of its effective user: kdr itself must forbid it.
    prepare='suid_dumpable 1' finish='suid_dumpable 0'
    # shellcheck disable=SC2086
    kase kept-suid-dumpable root kept /bin/keptprobe $alice -- /opt/kdr/suid/kdr
    kase kept-root root kept /bin/keptprobe -u 0 -g 0 -G 0 -C /root -- $kdr
}

# kdr_side DIR SIDE ROUNDS: a kdr caller as one side of `together`.
#   session:CMD:CMD...  one session given ROUNDS rounds of the commands as requests
#   sample:CMD          kdr sample of the input that the kdrio command reads
#                       (ea 1: the channel ea1), ROUNDS scans at 50 Hz; the
#                       values of its records are its answers
kdr_side() {
    r=$1 side=$2 rounds=$3
    commands=$(cat "$r/side.$side")
    case $commands in
        session:*)
            # One request every 10 ms, so that the session's operations fall
            # among the other caller's runs rather than before them.
            round=0
            while [ $round -lt "$rounds" ]; do
                printf '%s\n' "${commands#session:}" | tr : '\n' | while read -r request; do
                    echo "$request"
                    usleep 10000
                done
                round=$((round + 1))
            done | $kdr session >> "$r/out.$side" 2>> "$r/err.$side" ||
                echo "session: status $?" >> "$r/err.$side"
            ;;
        sample:*)
            channel=$(printf '%s' "${commands#sample:}" | tr -d ' ')
            $kdr sample -r 50 -n "$rounds" "$channel" > "$r/records.$side" 2> "$r/summary.$side" ||
                echo "sample: status $?" >> "$r/err.$side"
            tail -n +2 "$r/records.$side" | cut -d, -f5 >> "$r/out.$side"
            ;;
    esac
}

# A fair board on the real kernel's flock and fcntl locks: kdrio runs one after
# the other, alone for a second, then beside a sample of ead0-7 at its highest
# rate and a session fed requests back to back, both of which want the board
# again as soon as they give it back; the sample alone for 2 s, then for 4 s
# among the others. The host compares the figures (kdr-check.sh).
kdr_case_fair() {
    index=$((index + 1))
    r=/results/fair-board
    mkdir "$r"
    echo "$index" > "$r/index"
    echo root > "$r/user"
    echo fair > "$r/replay"
    echo "$bin/kdrio" > "$r/program"
    : > "$r/args"
    vmhelper mark $marker_port $(( (index - 1) % 255 + 1 ))
    $kdr sample -r 1000000 ead0-7 2>&1 | sed -n 's/.* at most \([0-9.]*\) Hz$/\1/p' > "$r/top"
    top=$(cat "$r/top")
    vmhelper loop 1 "$r/kdrio-alone" -- "$bin/kdrio" ea 0
    $kdr sample -r "$top" -t 2 ead0-7 > /dev/null 2> "$r/sample-alone"
    $kdr sample -r "$top" -t 4 ead0-7 > /dev/null 2> "$r/sample-busy" &
    sampler=$!
    # Requests from a file, more than the session answers in the time: no feeding
    # process competes for the two processors.
    yes 'eb 0' | head -n 400000 > /tmp/requests
    $kdr session < /tmp/requests > "$r/session.out" 2> "$r/session.err" &
    session=$!
    usleep 300000
    vmhelper loop 3 "$r/kdrio-busy" -- "$bin/kdrio" ea 0
    wait $sampler
    kill $session
    wait $session
}

# kdr callers among the drivers, on two processors: a session reading input 1
# while kdrio reads input 0; a session setting and clearing output 1 while
# kdrio does output 0; a sample of input 1 while kdrio reads input 0; the turns
# of the board among a sample, a session and kdrio.
kdr_cases_together() {
    together together-session-ea 20 "ea 0" "session:ea 1"
    together together-session-sb 50 "sb 0 1:sb 0 0" "session:sb 1 1:sb 1 0"
    together together-sample-ea 20 "ea 0" "sample:ea 1"
    kdr_case_fair
}
