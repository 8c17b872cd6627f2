#!/usr/bin/env bash
# kdr-access check and setup, one row for each condition, on real files in a
# private mount namespace, so that nothing of this machine changes: a tree
# under a folder of root's holds the drivers, kdr-access and the udev rule,
# and the namespace has its own port device node, lockdown file, kernel
# configuration, user and group databases and udev folders. Every row starts
# from a board that alice can use and changes one thing; a check row compares
# the lines that are not "ok" and the status, a setup row what setup said and
# what it left. check runs under the simulated board, with an ordinary login's
# PATH, so no row touches a real port.
# usage: test-access.sh BUILD_DIR RULE
#   RULE: the udev rule, as the source tree holds it
# Exits 77 (skipped) where it cannot run: not root, or no private mount
# namespace, device nodes, file capabilities or setpriv here.
set -u
build=$(cd "$1" && pwd) rule_source=$2

skip() {
    echo "SKIP: kdr-access's table of conditions cannot run here: $*"
    exit 77
}

if [ "${3:-}" != --inside ]; then
    [ "$(id -u)" = 0 ] || skip "its private mount namespace, device nodes and capabilities need root"
    for tool in unshare setpriv setcap getcap mknod gzip; do
        command -v $tool >/dev/null || skip "$tool is not installed"
    done
    for file in bin/kdrio bin/kdriof bin/kdr-access bin/kdrsim lib/libkdrsim.so; do
        [ -e "$build/$file" ] || { echo "FAIL: $build/$file is missing: build first" >&2; exit 1; }
    done
    # The tree's folder must be root's alone, as setup demands of its tree.
    set -- $(stat -c '%u %a' / /run)
    [ "$1" = 0 ] && [ "$3" = 0 ] && [ $((0$2 & 022)) = 0 ] && [ $((0$4 & 022)) = 0 ] ||
        skip "/ or /run may be written by others than root"
    tree=$(mktemp -d /run/kdr-access-test.XXXXXX) || exit 1
    trap 'rm -rf "$tree"' EXIT
    unshare -m --propagation private true 2>/dev/null || skip "unshare -m is refused here"
    unshare -m --propagation private bash "$0" "$build" "$rule_source" --inside "$tree"
    exit
fi

# --- Inside the namespace: the machine as the rows see it ----------------------
t=$4
status=0
fail() {
    echo "FAIL: $*" >&2
    status=1
}
mount -t tmpfs -o mode=0755 tmpfs "$t" || skip "cannot mount a tmpfs in the namespace"
mkdir -p "$t/usr/bin" "$t/usr/lib/udev/rules.d" "$t/sim/bin" "$t/sim/lib" "$t/stub" \
    "$t/failing" "$t/empty" "$t/config" "$t/boards"
bin=$t/usr/bin rule=$t/usr/lib/udev/rules.d/60-kdr-port.rules
cp "$build/bin/kdrsim" "$t/sim/bin/"
for file in "$build"/lib/*; do [ -f "$file" ] && cp "$file" "$t/sim/lib/"; done
# kdr, where it is built, else a stand-in: setup and check look at its file only.
kdr_source=$build/bin/kdr
[ -f "$kdr_source" ] || kdr_source=$build/bin/kdrio

# Its own /dev, with the nodes the programs use and the port device as a row makes it.
mount -t tmpfs -o mode=0755 tmpfs /dev || skip "cannot mount a tmpfs on /dev in the namespace"
for entry in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<<"$entry"
    mknod -m 0666 /dev/$name c "$major" "$minor" || skip "mknod is refused here"
done
ln -s /proc/self/fd /dev/fd
# The lockdown file, where the kernel has its folder.
lockdown=
if [ -d /sys/kernel/security ] && mount -t tmpfs tmpfs /sys/kernel/security 2>/dev/null; then
    lockdown=/sys/kernel/security/lockdown
fi
# The kernel configuration, in both places that check reads.
config_files=()
if [ -e /proc/config.gz ]; then
    : > "$t/config/config.gz"
    mount --bind "$t/config/config.gz" /proc/config.gz && config_files+=(/proc/config.gz)
fi
if [ -d /boot ] && mount -t tmpfs tmpfs /boot 2>/dev/null; then
    config_files+=("/boot/config-$(uname -r)")
fi
[ ${#config_files[@]} -gt 0 ] || skip "no place for a kernel configuration: no /proc/config.gz and no /boot"
# A copy of /etc of its own (a file bound in its place would be lost when the
# machine replaces that file): alice, the group kdr, which a row may take
# away, and udev's folder of local rules empty.
[ -d /etc/udev/rules.d ] || skip "no /etc/udev/rules.d (package udev), where setup copies the rule"
cp -a /etc "$t/etc" 2>/dev/null
uid=61001 gid=61000
for db in passwd group; do
    grep -v -e '^alice:' -e '^kdr:' /etc/$db > "$t/etc/$db.base"
done
echo "alice:x:$uid:$uid::/:/bin/sh" >> "$t/etc/passwd.base"
echo "alice:x:$uid:" >> "$t/etc/group.base"
cp "$t/etc/passwd.base" "$t/etc/passwd" && rm -rf "$t/etc/udev/rules.d" && mkdir "$t/etc/udev/rules.d" &&
    mount --bind "$t/etc" /etc || skip "cannot put a copy of /etc in the namespace"
# No rule installed elsewhere, and no udev to talk to.
for dir in /run/udev /usr/local/lib/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d; do
    [ -d "$dir" ] && mount --bind "$t/empty" "$dir"
done
# Stand-ins for the system's tools: not in a chroot; dpkg-statoverride names
# the files listed in $t/overrides; a setcap that fails as on a file system
# without extended attributes.
printf '#!/bin/sh\nexit 1\n' > "$t/stub/ischroot"
printf '#!/bin/sh\n[ "$1" = --list ] && grep -x ".* $2" %s\n' "$t/overrides" > "$t/stub/dpkg-statoverride"
printf '#!/bin/sh\necho "Failed to set capabilities on file: Operation not supported" >&2\nexit 1\n' > "$t/failing/setcap"
chmod 0755 "$t"/stub/* "$t/failing/setcap"
printf 'fail lockopen 1 errno 6\n' > "$t/boards/enxio"
user_path=/usr/local/bin:/usr/bin:/bin   # an ordinary login's on Debian: no sbin
root_path=$t/stub:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

cp /usr/sbin/setcap "$t/probe" 2>/dev/null || cp "$(command -v setcap)" "$t/probe"
setcap cap_sys_rawio+p "$t/probe" 2>/dev/null || skip "setcap does not work on a tmpfs here"

kernel_config() {   # kernel_config LINE: the running kernel's configuration says LINE
    printf '%s\n' "$1" > "$t/config/config"
    for file in "${config_files[@]}"; do
        case $file in
            *.gz) gzip -c "$t/config/config" > "$t/config/config.gz" ;;
            *) cp "$t/config/config" "$file" ;;
        esac
    done
}

# A board that alice can use: every row starts from here.
baseline() {
    mountpoint -q "$bin" && umount "$bin"
    rm -rf "$t/usr" /etc/udev/rules.d/* && mkdir -p "$bin" "$(dirname "$rule")"
    chmod 0755 "$t/usr" "$t/usr/lib" "$t/usr/lib/udev" "$t/usr/lib/udev/rules.d"
    cp "$build/bin/kdrio" "$build/bin/kdriof" "$build/bin/kdr-access" "$bin/"
    cp "$rule_source" "$rule"
    setcap cap_sys_rawio+p "$bin/kdrio" cap_sys_rawio+p "$bin/kdriof"
    kdr_group "kdr:x:$gid:alice"
    rm -f /dev/port && mknod -m 0660 /dev/port c 1 4 && chown 0:$gid /dev/port
    [ -n "$lockdown" ] && echo '[none] integrity confidentiality' > "$lockdown"
    kernel_config CONFIG_DEVPORT=y
    : > "$t/overrides"
}
with_kdr() { cp "$kdr_source" "$bin/kdr"; }
# kdr_group [LINE]: the group database, with LINE for kdr.
kdr_group() { { cat /etc/group.base; [ $# = 0 ] || echo "$1"; } > /etc/group; }

# check_row NAME WHO CHANGE EXPECTED: kdr-access check by WHO (alice, alice
# in a login from before she was added, root) after CHANGE; EXPECTED holds its
# lines that are not "ok", one a line, with the program's address in a report
# written ADDRESS; status 1 where one says FAIL, else 0. A board file in
# $board, if set, runs the simulated board; $check_path, if set, is the PATH.
check_row() {
    local name=$1 who=$2 change=$3 expected=$4 as=() want=0 got
    baseline
    eval "$change" || { fail "$name: the change [$change] failed"; return; }
    case $who in
        alice) as=(setpriv --reuid=$uid --regid=$uid --init-groups) ;;
        alice-before) as=(setpriv --reuid=$uid --regid=$uid --groups=$uid) ;;
    esac
    (cd / && env -i PATH=${check_path:-$user_path} HOME=/ "${as[@]}" "$t/sim/bin/kdrsim" ${board:+--board "$board"} \
        "$bin/kdr-access" check) > "$t/out" 2> "$t/err"
    got=$?
    case $expected in *FAIL*) want=1 ;; esac
    sed -e 1d -e '$d' -e '/^ok   /d' -E -e 's/ dans [0-9A-F]{8}\./ dans ADDRESS./' -e 's/process [0-9]+ /process PID /' \
        "$t/out" > "$t/not-ok"
    [ "$(cat "$t/not-ok")" = "$expected" ] ||
        fail "$name: the lines not ok are$(printf '\n%s' "$(cat "$t/not-ok")")$(printf '\n')expected$(printf '\n%s' "$expected")"
    [ $got = $want ] || fail "$name: status $got, expected $want"
    [ -s "$t/err" ] && fail "$name: standard error: $(cat "$t/err")"
}

self=$bin/kdr-access
mknod_fix="mknod -m 0600 /dev/port c 1 4 && udevadm trigger --action=change /dev/port"
no_node_mode="skip /dev/port owner, group and mode: no port device to look at"
e2e="FAIL kdrio eb 0: status 1, Exception EInOutError dans le module kdrio dans ADDRESS."
devport_fix="fix: boot a kernel built with CONFIG_DEVPORT=y"
board= check_path=

check_row "a board alice can use" alice : ""
check_row "root, whose drivers need no capability" root 'setcap -r "$bin/kdrio" -r "$bin/kdriof"' ""
[ -n "$lockdown" ] && check_row "lockdown" alice 'echo "none [integrity] confidentiality" > "$lockdown"' \
    "FAIL lockdown: integrity: the kernel forbids /dev/port even to root; fix: boot without lockdown (secure boot off in the firmware, no lockdown= on the kernel command line)"
check_row "no node" alice 'rm /dev/port' \
    "FAIL /dev/port: absent; fix, as root: $mknod_fix (or reboot)
$no_node_mode"
check_row "a regular file for the node" alice 'rm /dev/port && : > /dev/port' \
    "FAIL /dev/port: a regular empty file, not the port device; fix, as root: rm /dev/port && $mknod_fix
$no_node_mode"
check_row "another character device" alice 'rm /dev/port && mknod -m 0660 /dev/port c 1 5' \
    "FAIL /dev/port: character device 1,5, not 1,4; fix, as root: rm /dev/port && $mknod_fix
$no_node_mode"
check_row "a kernel without the port device, no node" alice 'rm /dev/port && kernel_config "# CONFIG_DEVPORT is not set"' \
    "FAIL /dev/port: absent: this kernel has no port device (CONFIG_DEVPORT is not set in ${config_files[0]}); $devport_fix
$no_node_mode"
board=$t/boards/enxio
check_row "a node made by hand that answers ENXIO" alice : \
    "FAIL /dev/port: character device 1,4: this kernel has no port device (its open answers ENXIO, no such device); $devport_fix
$no_node_mode
$e2e Erreur E/S 6.; fix: the lines above"
board=
check_row "the node as devtmpfs makes it, no rule installed" alice 'chown 0:0 /dev/port && chmod 0600 /dev/port' \
    "FAIL /dev/port owner, group and mode: root:root 0600, not root:kdr 0660; fix, as root: $self setup"
check_row "the node as devtmpfs makes it, the rule installed" alice \
    'chown 0:0 /dev/port && chmod 0600 /dev/port && cp "$rule" /etc/udev/rules.d/' \
    "FAIL /dev/port owner, group and mode: root:root 0600, not root:kdr 0660; fix, as root: udevadm control --reload && udevadm trigger --action=change /dev/port"
check_row "no group kdr" alice kdr_group \
    "FAIL /dev/port owner, group and mode: root:UNKNOWN 0660, not root:kdr 0660; fix, as root: $self setup
FAIL membership of kdr: there is no group kdr; fix, as root: $self setup && adduser alice kdr, then log in again"
check_row "alice outside kdr" alice 'kdr_group "kdr:x:$gid:"' \
    "FAIL membership of kdr: alice is not in kdr; fix, as root: adduser alice kdr, then log in again"
check_row "alice added after she logged in" alice-before : \
    "FAIL membership of kdr: alice was added to kdr, but this login began before; fix: log in again"
check_row "kdriof without the capability" alice 'setcap -r "$bin/kdriof"' \
    "FAIL kdriof: neither cap_sys_rawio nor set-user-ID root; fix, as root: setcap cap_sys_rawio+p $bin/kdriof"
check_path=$t/stub:$user_path
check_row "kdrio without the capability, by a statoverride" alice \
    'setcap -r "$bin/kdrio" && echo "root root 0755 $bin/kdrio" > "$t/overrides"' \
    "FAIL kdrio: neither cap_sys_rawio nor set-user-ID root; fix, as root: dpkg-statoverride --remove $bin/kdrio && $self setup"
check_path=
check_row "the set-user-ID fallback, the node as devtmpfs makes it" alice \
    'for p in kdrio kdriof; do chown 0:$gid "$bin/$p" && chmod 4750 "$bin/$p"; done; chown 0:0 /dev/port; chmod 0600 /dev/port' ""
check_row "a nosuid mount under the drivers" alice 'mount --bind "$bin" "$bin" && mount -o remount,bind,nosuid "$bin"' \
    "FAIL nosuid mount: the drivers lie under $bin, mounted nosuid: the kernel ignores their capability and set-user-ID bit; fix: install them on a file system mounted without nosuid"
check_row "kdr installed, with its capability" alice 'with_kdr && setcap cap_sys_rawio+p "$bin/kdr"' ""
check_row "kdr installed, without it" alice with_kdr \
    "FAIL kdr: neither cap_sys_rawio nor set-user-ID root; fix, as root: setcap cap_sys_rawio+p $bin/kdr"
# A board held by another process (here on a regular file in the node's place, as
# no port device can be opened here) and a try that finds it busy: the check names
# the holder, stopped too, where the board is held for as long as it stays stopped.
board=$t/boards/busy
printf 'fail lockopen 1 errno 11\n' > "$board"
holder=
hold_the_node() { rm /dev/port && : > /dev/port && chmod 0644 /dev/port && { flock -x /dev/port sleep 60 & holder=$!; } &&
    until_held; }
until_held() { for _ in $(seq 50); do grep -q "FLOCK.* $holder " /proc/locks && return; sleep 0.1; done; return 1; }
e2e_busy="FAIL kdrio eb 0: status 1, Exception EInOutError dans le module kdrio dans ADDRESS. Erreur E/S 11.; fix: the board is held by process PID"
held_node="FAIL /dev/port: a regular empty file, not the port device; fix, as root: rm /dev/port && $mknod_fix
$no_node_mode"
check_row "a board held by another process" alice hold_the_node \
    "$held_node
$e2e_busy (flock, user root): wait until it is done, or ask its user to end it (a program stopped inside an operation keeps the board until it goes on)"
kill "$holder"; wait "$holder" 2>/dev/null
check_row "a board held by a stopped process" alice 'hold_the_node && kill -STOP "$holder"' \
    "$held_node
$e2e_busy (flock, user root, stopped): wait until it is done, or ask its user to end it (a program stopped inside an operation keeps the board until it goes on)"
kill -CONT "$holder"; kill "$holder"; wait "$holder" 2>/dev/null
board=

# A tree that others may write: no fix has root set up its files.
untrusted="fix: install the programs under folders that only root can write ($t/usr/bin is writable by its group root), then run kdr-access setup there as root"
check_row "kdriof without the capability, in a folder its group may write" alice \
    'setcap -r "$bin/kdriof" && chmod g+w "$bin"' \
    "FAIL kdriof: neither cap_sys_rawio nor set-user-ID root; $untrusted"
check_row "the node for setup, in a folder its group may write" alice \
    'chown 0:0 /dev/port && chmod 0600 /dev/port && chmod g+w "$bin"' \
    "FAIL /dev/port owner, group and mode: root:root 0600, not root:kdr 0660; $untrusted"

# setup_row NAME CHANGE EXPECTED-STATUS EXPECTED-OUTPUT [PATH]: kdr-access
# setup by root after CHANGE; its standard output and error together, line
# for line. The state it leaves is checked by the caller.
setup_row() {
    local name=$1 change=$2 want=$3 expected=$4 path=${5:-$root_path} got
    baseline
    setcap -r "$bin/kdrio" -r "$bin/kdriof"
    eval "$change" || { fail "$name: the change [$change] failed"; return; }
    (cd / && env -i PATH=$path HOME=/ "$bin/kdr-access" setup) > "$t/out" 2>&1
    got=$?
    [ "$(cat "$t/out")" = "$expected" ] ||
        fail "$name: setup said$(printf '\n%s' "$(cat "$t/out")")$(printf '\n')expected$(printf '\n%s' "$expected")"
    [ $got = $want ] || fail "$name: status $got, expected $want"
}
state() {   # state PATH: owner:group mode and the capability
    echo "$(stat -c '%U:%G %a' "$1") $(getcap "$1" | sed "s|^$1 *||")"
}
expect_state() {   # expect_state ROW PATH EXPECTED
    local actual
    actual=$(state "$2")
    [ "$actual" = "$3" ] || fail "$1: $2 is [$actual], expected [$3]"
}

copied="kdr-access: the udev rule is copied to /etc/udev/rules.d/60-kdr-port.rules"
no_udev="kdr-access: udev is not running here: /dev/port gets its group and mode when udev starts"
closing="kdr-access: the members of the group kdr may use the board from their next login; add one with: adduser USER kdr"
setup_row "setup" : 0 "$copied
$no_udev
$closing"
for p in kdrio kdriof; do expect_state setup "$bin/$p" "root:root 755 cap_sys_rawio=p"; done
cmp -s "$rule" /etc/udev/rules.d/60-kdr-port.rules || fail "setup: the rule was not copied into /etc/udev/rules.d"

setup_row "setup where setcap fails" : 0 \
    "kdr-access: cannot give $bin/kdrio the capability (Failed to set capabilities on file: Operation not supported): set-user-ID root instead, root:kdr 4750
kdr-access: cannot give $bin/kdriof the capability (Failed to set capabilities on file: Operation not supported): set-user-ID root instead, root:kdr 4750
$copied
$no_udev
$closing" "$t/failing:$root_path"
for p in kdrio kdriof; do expect_state "setup where setcap fails" "$bin/$p" "root:kdr 4750 "; done

setup_row "setup with a statoverride" 'chmod 0700 "$bin/kdriof" && echo "root root 0700 $bin/kdriof" > "$t/overrides"' 0 \
    "kdr-access: $bin/kdriof has a dpkg-statoverride (root root 0700 $bin/kdriof): left as it is
$copied
$no_udev
$closing"
expect_state "setup with a statoverride" "$bin/kdriof" "root:root 700 "
expect_state "setup with a statoverride" "$bin/kdrio" "root:root 755 cap_sys_rawio=p"

setup_row "setup with kdr installed" with_kdr 0 "$copied
$no_udev
$closing"
expect_state "setup with kdr installed" "$bin/kdr" "root:root 755 cap_sys_rawio=p"
setup_row "setup with kdr's statoverride" 'with_kdr && echo "root root 0755 $bin/kdr" > "$t/overrides"' 0 \
    "kdr-access: $bin/kdr has a dpkg-statoverride (root root 0755 $bin/kdr): left as it is
$copied
$no_udev
$closing"
expect_state "setup with kdr's statoverride" "$bin/kdr" "root:root 755 "

# Without a port device, no promise of the board at the next login.
setup_row "setup, no port device" 'rm /dev/port' 0 "$copied
kdr-access: there is no port device here (/dev/port is absent): the rule applies where there is one
kdr-access: the members of the group kdr may use the board once /dev/port is there (kdr-access check says when it is); add one with: adduser USER kdr"
setup_row "setup, a kernel without the port device" 'rm /dev/port && kernel_config "# CONFIG_DEVPORT is not set"' 0 "$copied
kdr-access: there is no port device here: this kernel is built without it (CONFIG_DEVPORT is not set in ${config_files[0]}); the board needs a kernel built with CONFIG_DEVPORT=y
kdr-access: the members of the group kdr may use the board after a boot into a kernel built with CONFIG_DEVPORT=y; add one with: adduser USER kdr"

# Refused, and nothing changed, where others could replace what it sets up.
refused() {   # refused NAME CHANGE REASON
    setup_row "$1" "$2" 1 "kdr-access: setup refused: $3: whoever may replace the programs or the rule there would gain their right to the port device; install them under folders that only root can write"
    for p in kdrio kdriof; do
        [ -L "$bin/$p" ] || [ -z "$(getcap "$bin/$p")" ] || fail "$1: $p got a capability"
    done
    [ -z "$(ls /etc/udev/rules.d)" ] || fail "$1: the rule was copied"
}
refused "a driver owned by a user" 'chown $uid "$bin/kdrio"' "$bin/kdrio is owned by alice, not root"
refused "a driver its group may write" 'chmod g+w "$bin/kdriof"' "$bin/kdriof is writable by its group root"
refused "a driver that is a symbolic link" 'mv "$bin/kdrio" "$t/kdrio" && ln -s "$t/kdrio" "$bin/kdrio"' \
    "$bin/kdrio is a symbolic link"
refused "the drivers' folder owned by a user" 'chown $uid "$bin"' "$bin is owned by alice, not root"
refused "the drivers' folder writable by others" 'chmod o+w "$bin"' "$bin is writable by others"
refused "a folder above the drivers that its group may write" 'chmod g+w "$t/usr"' "$t/usr is writable by its group root"
refused "kdr owned by a user" 'with_kdr && chown $uid "$bin/kdr"' "$bin/kdr is owned by alice, not root"
refused "the rule owned by a user" 'chown $uid "$rule"' "$rule is owned by alice, not root"
refused "the rule's folder writable by others" 'chmod o+w "$t/usr/lib/udev"' "$t/usr/lib/udev is writable by others"
refused "the rule a symbolic link" 'mv "$rule" "$t/rule" && ln -s "$t/rule" "$rule"' "$rule is a symbolic link"

[ $status = 0 ] && echo "kdr-access check and setup: every row as expected"
exit $status
