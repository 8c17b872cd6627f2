# The access set-up of kdr-access and of the README on a fresh machine (the
# boot kdrvm=access), sourced by cases.sh; the host's expectations are in
# access-check.sh.
#
# A user "login:NAME" runs with the groups that the group database gives NAME
# now, as after a new login.

# Drivers, kdr-access and the rule as the package lays them out.
package_layout() {
    mkdir -p /usr/bin /usr/sbin /usr/lib/udev/rules.d
    cp /opt/kdr/bin/kdrio /opt/kdr/bin/kdriof /opt/kdr/bin/kdr-access /usr/bin/
    cp /stage/60-kdr-port.rules /usr/lib/udev/rules.d/
}

# A machine without the group kdr, the drivers or the rule; the node as
# devtmpfs makes it, and udev running with its rules read again.
fresh_machine() {
    sed -i '/^kdr:/d' /etc/group
    rm -f /usr/bin/kdrio /usr/bin/kdriof /usr/bin/kdr-access /usr/lib/udev/rules.d/60-kdr-port.rules \
        /etc/udev/rules.d/60-kdr-port.rules
    rm -rf /usr/local
    node_as_made
    udevadm control --reload
}

# A holder of the board stopped with it, as a program stopped by SIGSTOP inside
# an operation keeps it.
hold_board_stopped() {
    vmhelper hold &
    holder=$!
    until grep -q "FLOCK .* $holder " /proc/locks; do usleep 20000; done
    kill -STOP $holder
}
let_board_go() { kill -CONT $holder; kill $holder; wait $holder; }

node_for_kdr() { chgrp kdr /dev/port && chmod 0660 /dev/port; }
node_recreated() { rm -f /dev/port; mknod -m 0600 /dev/port c 1 4; node_for_kdr; }

# access_check NAME USER [PREPARE FINISH]: kdr-access check by USER on the
# package's layout, with PREPARE run before it and FINISH after.
access_check() {
    prepare=${3:-:} finish=${4:-:}
    kase "$1" "$2" access /usr/bin/kdr-access check
}

# Each command of a README block marked for this stage, run as written:
# a line that begins with sudo as root (sudo being a plain pass-through here,
# where everything runs as root), any other as alice, logged in anew, with a
# login's PATH, which has no /usr/sbin on Debian.
readme_block() {   # readme_block NUMBER NAME: the NUMBER-th marked block
    awk -v want="$1" '
        /^<!-- run line for line by the real-kernel stage/ { marked++; next }
        marked == want && /^```sh$/ { inside = 1; next }
        inside && /^```$/ { exit }
        inside' /stage/README.md > /tmp/block
    i=0
    while IFS= read -r line; do
        i=$((i + 1))
        case $line in
            sudo\ *) user=root path= ;;
            *) user=login:alice path="PATH=$login_path && " ;;
        esac
        kase "readme-$2-$i" "$user" access /bin/sh -c "cd /src && $path$line"
    done < /tmp/block
}

cases_access() {
    export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
    login_path=/usr/local/bin:/usr/bin:/bin
    mkdir -p /run/udev /etc/udev/rules.d /usr/bin /src/doc
    printf '#!/bin/sh\nexec "$@"\n' > /bin/sudo && chmod 0755 /bin/sudo
    cp /stage/60-kdr-port.rules /src/doc/
    /lib/systemd/systemd-udevd --daemon > /results/udevd.log 2>&1
    chmod 1777 /tmp

    # 1. The package on a fresh machine: its postinst's set-up, then alice
    # added to kdr and logged in again.
    fresh_machine
    package_layout
    kase setup root access /usr/bin/kdr-access setup
    stat -c '%U:%G %a' /usr/bin/kdrio /usr/bin/kdriof > /results/setup/drivers
    getcap /usr/bin/kdrio /usr/bin/kdriof > /results/setup/caps
    grep '^kdr:' /etc/group > /results/setup/group
    usermod -aG kdr alice
    access_check check-member login:alice
    kase member-reads login:alice board /usr/bin/kdrio ea 0
    access_check check-root root

    # 2. Each condition failing in turn, then set right again.
    access_check no-node login:alice 'rm /dev/port' node_recreated
    access_check not-a-device login:alice 'eval rm /dev/port; touch /dev/port' node_recreated
    access_check other-device login:alice 'eval rm /dev/port; mknod -m 0660 /dev/port c 1 5; chgrp kdr /dev/port' node_recreated
    access_check node-kmem login:alice node_as_debian node_for_kdr
    access_check board-held login:alice hold_board_stopped let_board_go
    access_check added-not-logged-in alice
    access_check outsider login:bob
    access_check kdriof-no-cap login:alice 'setcap -r /usr/bin/kdriof' 'setcap cap_sys_rawio+p /usr/bin/kdriof'
    access_check kdrio-no-cap login:alice 'setcap -r /usr/bin/kdrio' 'setcap cap_sys_rawio+p /usr/bin/kdrio'
    mkdir -p /mnt/nosuid && mount -t tmpfs -o nosuid,mode=0755 tmpfs /mnt/nosuid
    cp -a /usr/bin/kdrio /usr/bin/kdriof /usr/bin/kdr-access /mnt/nosuid/
    setcap cap_sys_rawio+p /mnt/nosuid/kdrio cap_sys_rawio+p /mnt/nosuid/kdriof
    kase nosuid login:alice access /mnt/nosuid/kdr-access check
    # The set-user-ID fallback, on the node as devtmpfs makes it.
    mkdir -p /opt/suid && cp /usr/bin/kdrio /usr/bin/kdriof /usr/bin/kdr-access /opt/suid/
    chown root:kdr /opt/suid/kdrio /opt/suid/kdriof && chmod 4750 /opt/suid/kdrio /opt/suid/kdriof
    node_as_made
    kase setuid-fallback login:alice access /opt/suid/kdr-access check
    node_for_kdr

    # 3. The README's blocks, each on a fresh machine: after cmake --install
    # (the layout under /usr/local), and by hand (copies without kdr-access).
    fresh_machine
    mkdir -p /usr/local/bin /usr/local/lib/udev/rules.d
    cp /opt/kdr/bin/kdrio /opt/kdr/bin/kdriof /opt/kdr/bin/kdr-access /usr/local/bin/
    cp /stage/60-kdr-port.rules /usr/local/lib/udev/rules.d/
    readme_block 1 installed
    fresh_machine
    mkdir -p /usr/local/bin
    cp /opt/kdr/bin/kdrio /opt/kdr/bin/kdriof /usr/local/bin/
    readme_block 2 by-hand
    udevadm control --exit > /dev/null 2>&1
    touch /results/complete
}

# Under lockdown=integrity, by root: it names lockdown.
access_under_lockdown() {
    kase lockdown-check root access /opt/kdr/bin/kdr-access check
}
