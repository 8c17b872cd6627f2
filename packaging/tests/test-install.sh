#!/bin/sh
# Installs (through the README's commands, line for line), upgrades (installs
# again), removes and purges the built package kdr-drivers with dpkg on this
# machine (test-upgrade.sh installs all four over the single package), and
# checks the access that its postinst sets up:
# the group kdr, the drivers' owner, mode and capability, the package's own
# kdr-access run whatever comes first in root's PATH, a statoverride left
# alone, the set-user-ID fallback where setcap fails, the udev rule's place,
# kdr-access check from alice's own login, and that remove and purge leave
# nothing (or, for a group with members, say how to remove it). The package
# is purged afterwards whatever happens.
# usage: test-install.sh BUILD_DIR README
# Exits 77 (skipped) where it may not run: not root, kdr-drivers, a group kdr
# or a user alice (the README's user) already on this machine, or no file
# capabilities under /usr/bin.
set -u
build=$1 readme=$2
status=0
fail() {
    echo "FAIL: $*" >&2
    status=1
}
skip() {
    echo "SKIP: the package is not installed here: $*"
    exit 77
}

[ "$(id -u)" = 0 ] || skip "installing with dpkg needs root"
. "$(dirname "$0")/install-lock.sh"
take_install_lock
trap release_install_lock EXIT
if dpkg-query -W -f '${Status}' kdr-drivers 2>/dev/null | grep -qv 'not-installed'; then
    skip "kdr-drivers is already installed on this machine"
fi
getent group kdr >/dev/null && skip "a group kdr already exists on this machine"
user=alice
getent passwd $user >/dev/null && skip "a user $user already exists on this machine"
for tool in cpack dpkg apt setcap getcap adduser useradd; do
    command -v $tool >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d) || exit 1
programs="/usr/bin/kdrio /usr/bin/kdriof"
cleanup() {
    dpkg --purge kdr-drivers >/dev/null 2>&1
    for program in $programs; do
        dpkg-statoverride --list "$program" >/dev/null && dpkg-statoverride --remove "$program"
    done
    getent passwd $user >/dev/null && userdel $user
    getent group kdr >/dev/null && groupdel kdr
    rm -rf "$work"
    release_install_lock
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# File capabilities where the programs go, or the fallback would be all there is to see.
probe=/usr/bin/.kdr-setcap-probe.$$
cp /bin/true $probe && setcap cap_sys_rawio+p $probe 2>/dev/null
probed=$?
rm -f $probe
[ $probed = 0 ] || skip "setcap does not work under /usr/bin on this file system"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; echo "FAIL: cpack -G DEB failed" >&2; exit 1; }
deb=$(ls "$work"/out/kdr-drivers_*.deb)
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' | grep -v '/$' >"$work/files"
# kdr, where the package holds it, is set up as the drivers are.
grep -qx /usr/bin/kdr "$work/files" && programs="$programs /usr/bin/kdr"

install_package() {   # install_package WHAT [PATH-PREFIX]: dpkg -i, its output in $work/dpkg.log
    if ! PATH=${2:+$2:}$PATH dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
        fail "$1: dpkg -i failed: $(cat "$work/dpkg.log")"
        return 1
    fi
}

state() {   # state PATH: owner:group mode and the capability, as one line
    echo "$(stat -c '%U:%G %a' "$1") $(getcap "$1" | sed "s|^$1 *||")"
}
expect_state() {   # expect_state WHEN PATH EXPECTED
    actual=$(state "$2")
    [ "$actual" = "$3" ] || fail "$1: $2 is [$actual], expected [$3]"
}
expect_said() {   # expect_said WHEN TEXT: a line of the install's output
    grep -qF -- "$2" "$work/dpkg.log" || fail "$1: dpkg's output does not say [$2]: $(cat "$work/dpkg.log")"
}
expect_line() {   # expect_line WHEN FILE LINE: a line of kdr-access check's output
    grep -qxF -- "$3" "$2" || fail "$1: kdr-access check does not say [$3]: $(cat "$2")"
}
# The commands of the README's N-th block marked for this test, one a line.
readme_block() {
    awk -v want="$1" '
        /^<!-- run line for line by packaging\/tests\/test-install.sh/ { marked++; next }
        marked == want && /^```sh$/ { inside = 1; next }
        inside && /^```$/ { exit }
        inside' "$readme"
}
# Runs one as written: a line that begins with sudo as root, in the package's
# folder (this test is root; sudo is a plain pass-through here), any other as
# the README's user in a login of her own (su -, so with a login's PATH, which
# has no /usr/sbin); its output in $work/line.log.
mkdir "$work/sudo"
printf '#!/bin/sh\nexec "$@"\n' >"$work/sudo/sudo"
chmod +x "$work/sudo/sudo"
# apt waits for a lock that another installation holds, rather than fail.
printf 'DPkg::Lock::Timeout "300";\n' >"$work/apt.conf"
run_line() {   # run_line LINE: its status
    case $1 in
        sudo\ *) (cd "$work/out" && APT_CONFIG=$work/apt.conf PATH=$work/sudo:$PATH sh -c "$1") ;;
        *) su - $user -c "$1" ;;
    esac </dev/null >"$work/line.log" 2>&1
}
package_block=$(readme_block 1)
root_only_block=$(readme_block 2)
[ "$(echo "$package_block" | grep -c .)" = 3 ] ||
    { echo "FAIL: the README's package block is not the three lines expected: $package_block" >&2; exit 1; }
[ -n "$root_only_block" ] || { echo "FAIL: the README has no root-only block for this test" >&2; exit 1; }
line() { echo "$package_block" | sed -n "$1p"; }

# What the postinst promises depends on this machine's port device: none is
# promised for the next login where the kernel has none.
kernel_without_port() {
    for config in /proc/config.gz "/boot/config-$(uname -r)"; do
        [ -r "$config" ] || continue
        case $config in *.gz) gzip -dc "$config" ;; *) cat "$config" ;; esac | grep -qx '# CONFIG_DEVPORT is not set'
        return
    done
    return 1
}
if [ -e /dev/port ]; then
    when="from their next login"
elif kernel_without_port; then
    when="after a boot into a kernel built with CONFIG_DEVPORT=y"
else
    when="once /dev/port is there (kdr-access check says when it is)"
fi
closing="kdr-access: the members of the group kdr may use the board $when; add one with: adduser USER kdr"

# The first installation, on a machine with no group kdr: the README's apt line.
useradd -M -d / -s /bin/sh $user
run_line "$(line 1)" || fail "[$(line 1)] failed: $(cat "$work/line.log")"
cp "$work/line.log" "$work/dpkg.log"
if dpkg-query -W -f '${Status}' kdr-drivers | grep -q 'ok installed'; then
    gid=$(getent group kdr | cut -d: -f3)
    [ -n "$gid" ] && [ "$gid" -lt 1000 ] || fail "install: no system group kdr (gid [$gid])"
    for program in $programs; do expect_state install $program "root:root 755 cap_sys_rawio=p"; done
    expect_said install "$closing"
    [ -f /usr/lib/udev/rules.d/60-kdr-port.rules ] || fail "install: no /usr/lib/udev/rules.d/60-kdr-port.rules"
    [ -e /etc/udev/rules.d/60-kdr-port.rules ] && fail "install: a rule was copied into /etc/udev/rules.d"
    expect_state install /usr/lib/udev/rules.d/60-kdr-port.rules "root:root 644 "

    # The user outside kdr, then in it (the README's next two lines): what
    # kdr-access check says of the group and the drivers, for each.
    run_line "$(line 3)"
    [ $? = 1 ] || fail "kdr-access check by a user outside kdr: status not 1"
    cp "$work/line.log" "$work/outsider"
    expect_line outsider "$work/outsider" "FAIL membership of kdr: $user is not in kdr; fix, as root: adduser $user kdr, then log in again"
    run_line "$(line 2)" || fail "[$(line 2)] failed: $(cat "$work/line.log")"
    # Status 1 here all the same: this machine has no port device.
    run_line "$(line 3)"
    cp "$work/line.log" "$work/member"
    expect_line member "$work/member" "ok   membership of kdr: $user is in kdr in this login"
    for program in $programs; do
        expect_line member "$work/member" "ok   $(basename $program): cap_sys_rawio in its permitted set"
    done
fi

# The package's own kdr-access sets up the package's programs, whatever comes
# first in root's PATH (here a kdr-access, as if in /usr/local/bin, that
# sets up nothing).
mkdir "$work/decoy"
printf '#!/bin/sh\ntouch %s/decoy-ran\n' "$work" >"$work/decoy/kdr-access"
chmod +x "$work/decoy/kdr-access"
for program in $programs; do setcap -r $program; done
if install_package "another kdr-access first in PATH" "$work/decoy"; then
    for program in $programs; do expect_state "another kdr-access first in PATH" $program "root:root 755 cap_sys_rawio=p"; done
    [ -e "$work/decoy-ran" ] && fail "another kdr-access first in PATH: the postinst ran it"
fi

# An upgrade (the same package again) replaces the files: the set-up comes back.
setcap -r /usr/bin/kdriof
if install_package "upgrade"; then
    for program in $programs; do expect_state upgrade $program "root:root 755 cap_sys_rawio=p"; done
    expect_said upgrade "$closing"
fi

# A statoverride keeps its program as the administrator set it: the README's
# root-only block, then the package again.
echo "$root_only_block" | while IFS= read -r command; do
    run_line "$command" || fail "[$command] failed: $(cat "$work/line.log")"
done
if install_package "statoverride"; then
    for program in $programs; do
        expect_state statoverride $program "root:root 755 "
        expect_said statoverride "kdr-access: $program has a dpkg-statoverride (root root 755 $program): left as it is"
    done
fi
for program in $programs; do dpkg-statoverride --remove $program; done
# Per program: with kdriof's override alone, kdrio gets its capability.
dpkg-statoverride --add root root 0755 /usr/bin/kdriof
if install_package "one statoverride"; then
    expect_state "one statoverride" /usr/bin/kdriof "root:root 755 "
    expect_state "one statoverride" /usr/bin/kdrio "root:root 755 cap_sys_rawio=p"
fi
dpkg-statoverride --remove /usr/bin/kdriof

# Where setcap fails (here a failing setcap first on PATH), set-user-ID root.
mkdir "$work/failing"
printf '#!/bin/sh\necho "Failed to set capabilities on file: Operation not supported" >&2\nexit 1\n' \
    >"$work/failing/setcap"
chmod +x "$work/failing/setcap"
if install_package "fallback" "$work/failing"; then
    for program in $programs; do
        expect_state fallback $program "root:kdr 4750 "
        expect_said fallback "kdr-access: cannot give $program the capability (Failed to set capabilities on file: Operation not supported): set-user-ID root instead, root:kdr 4750"
    done
    su - $user -c 'kdr-access check' >"$work/member" 2>&1
    expect_line fallback "$work/member" "ok   kdrio: set-user-ID root (root:kdr 4750)"
fi
# And the next configure with a working setcap gives the capability back.
install_package "after the fallback" &&
    for program in $programs; do expect_state "after the fallback" $program "root:root 755 cap_sys_rawio=p"; done

left_files() {
    while read -r file; do [ -e "$file" ] && echo "$file"; done <"$work/files"
}

# Remove: no file of the package is left; the group stays for purge to decide.
dpkg -r kdr-drivers >"$work/dpkg.log" 2>&1 || fail "dpkg -r failed: $(cat "$work/dpkg.log")"
left=$(left_files)
[ -z "$left" ] || fail "remove left files: $left"
grep -q "while removing kdr-drivers, directory .* not empty" "$work/dpkg.log" &&
    fail "dpkg could not remove a folder: $(cat "$work/dpkg.log")"
getent group kdr >/dev/null || fail "remove deleted the group kdr"
# Purge while the group has a member: the group is kept, and it is said.
dpkg --purge kdr-drivers >"$work/dpkg.log" 2>&1 || fail "dpkg --purge failed: $(cat "$work/dpkg.log")"
getent group kdr >/dev/null || fail "purge deleted the group kdr, which still has the member $user"
kept="kdr-drivers: the group kdr is kept: it still has members ($user); once they no longer need it, remove it with: "
expect_said "purge with a member" "$kept"
# The command it names removes the group.
remove=$(grep -F -- "$kept" "$work/dpkg.log" | sed "s/.*remove it with: //")
sh -c "$remove" >"$work/remove.log" 2>&1 || fail "[$remove], as the purge said, failed: $(cat "$work/remove.log")"
getent group kdr >/dev/null && fail "[$remove], as the purge said, left the group kdr"

# Without members, install and purge: nothing of the package is left.
userdel $user
install_package "install without members" || exit 1
dpkg --purge kdr-drivers >"$work/dpkg.log" 2>&1 || fail "dpkg --purge failed: $(cat "$work/dpkg.log")"
left=$(left_files)
[ -z "$left" ] || fail "purge left files: $left"
getent group kdr >/dev/null && fail "purge left the group kdr, which had no members"
dpkg-query -W kdr-drivers >/dev/null 2>&1 && fail "dpkg still knows kdr-drivers after the purge"

[ $status = 0 ] && echo "package installed, upgraded, overridden, fallen back, removed and purged: all checks passed"
exit $status
