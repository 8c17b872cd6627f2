#!/bin/sh
# The upgrade from the single package kdr-drivers 1.0.0 (drivers and Python
# module in one) to the four packages of this build, for real on this machine:
# the old package is built from the last commit that made it, installed, given
# a member of the group kdr, a dpkg-statoverride and the byte-code of root's
# import of the module; then apt installs the four new packages over it. The
# group and its member, the capabilities and the statoverride stay, the module
# belongs to python3-kdr and imports, a C caller builds against the installed
# library with pkg-config and with CMake; then a purge of all four leaves
# nothing behind. Everything is purged afterwards whatever happens.
# usage: test-upgrade.sh BUILD_DIR SOURCE_DIR
# Exits 77 (skipped) where it may not run: not root, no git history with the
# single package, a package of the four, a group kdr or a user alice already
# on this machine, or no file capabilities under /usr/bin.
set -u
build=$1 source=$2
status=0
fail() {
    echo "FAIL: $*" >&2
    status=1
}
skip() {
    echo "SKIP: the upgrade is not tried here: $*"
    exit 77
}

[ "$(id -u)" = 0 ] || skip "installing with dpkg needs root"
. "$(dirname "$0")/install-lock.sh"
take_install_lock
trap release_install_lock EXIT
packages="kdr-drivers libkdr1 libkdr-dev python3-kdr"
for package in $packages; do
    dpkg-query -W -f '${Status}' $package 2>/dev/null | grep -qv 'not-installed' &&
        skip "$package is already installed on this machine"
done
getent group kdr >/dev/null && skip "a group kdr already exists on this machine"
user=alice
getent passwd $user >/dev/null && skip "a user $user already exists on this machine"
for tool in git cmake cpack dpkg apt-get setcap getcap useradd gpasswd cc pkg-config /usr/bin/python3; do
    command -v $tool >/dev/null || skip "$tool is not installed"
done
# The last commit of the single package: the parent of the first that split it.
split=$(git -C "$source" log --reverse --format=%H -S'CPACK_DEB_COMPONENT_INSTALL' -- packaging/CMakeLists.txt 2>/dev/null | head -1)
[ -n "$split" ] && old_commit=$(git -C "$source" rev-parse --verify -q "$split^") ||
    skip "the sources are no git clone with the history of the single package"

work=$(mktemp -d) || exit 1
overridden=/usr/bin/kdriof
cleanup() {
    dpkg --purge python3-kdr libkdr-dev libkdr1 kdr-drivers >/dev/null 2>&1
    dpkg-statoverride --list $overridden >/dev/null && dpkg-statoverride --remove $overridden
    getent passwd $user >/dev/null && userdel $user
    getent group kdr >/dev/null && groupdel kdr
    git -C "$source" worktree remove --force "$work/old" 2>/dev/null
    rm -rf "$work"
    release_install_lock
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

probe=/usr/bin/.kdr-setcap-probe.$$
cp /bin/true $probe && setcap cap_sys_rawio+p $probe 2>/dev/null
probed=$?
rm -f $probe
[ $probed = 0 ] || skip "setcap does not work under /usr/bin on this file system"

# The old package, from its own commit; the new ones from this build.
git -C "$source" worktree add --detach "$work/old" "$old_commit" >"$work/old.log" 2>&1 &&
    cmake -S "$work/old" -B "$work/old-build" -DKDR_TESTS=OFF >>"$work/old.log" 2>&1 &&
    cmake --build "$work/old-build" -j4 >>"$work/old.log" 2>&1 &&
    (cd "$work/old-build" && cpack -G DEB -B "$work/old-out") >>"$work/old.log" 2>&1 ||
    { cat "$work/old.log" >&2; echo "FAIL: the package of commit $old_commit could not be built" >&2; exit 1; }
old_deb=$(ls "$work"/old-out/kdr-drivers_*.deb)
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; echo "FAIL: cpack -G DEB failed" >&2; exit 1; }
new_debs=
for package in $packages; do
    deb=$(ls "$work"/out/${package}_*.deb 2>/dev/null)
    [ -n "$deb" ] || { echo "FAIL: the build made no package $package" >&2; exit 1; }
    new_debs="$new_debs $deb"
done

state() {   # state PATH: owner:group mode and the capability, as one line
    echo "$(stat -c '%U:%G %a' "$1") $(getcap "$1" | sed "s|^$1 *||")"
}
expect_state() {   # expect_state WHEN PATH EXPECTED
    actual=$(state "$2")
    [ "$actual" = "$3" ] || fail "$1: $2 is [$actual], expected [$3]"
}
module=/usr/lib/python3/dist-packages/kdr

# The single package, as a lab PC has it: a member, an override that keeps
# kdriof to the group, and the byte-code of root's import beside the module.
dpkg -i "$old_deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; echo "FAIL: dpkg -i of the old package failed" >&2; exit 1; }
[ "$(dpkg-query -W -f '${Version}' kdr-drivers)" = 1.0.0 ] || fail "the old package is not version 1.0.0"
[ -f $module/__init__.py ] || { echo "FAIL: the old package holds no module in $module" >&2; exit 1; }
useradd -M -d / -s /bin/sh $user && gpasswd -a $user kdr >/dev/null || fail "cannot make $user a member of kdr"
dpkg-statoverride --update --add root kdr 0750 $overridden || fail "dpkg-statoverride --add failed"
env -u PYTHONDONTWRITEBYTECODE /usr/bin/python3 -c 'import kdr, kdr.testing' || fail "the old module does not import"
[ -d $module/__pycache__ ] || fail "root's import wrote no byte-code beside the old module"
gid=$(getent group kdr | cut -d: -f3)

# The four packages over it, as the README installs packages.
printf 'DPkg::Lock::Timeout "300";\n' >"$work/apt.conf"
# shellcheck disable=SC2086
APT_CONFIG=$work/apt.conf apt-get install -y --no-install-recommends $new_debs >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; echo "FAIL: apt-get install of the four packages failed" >&2; exit 1; }
grep -E '^(W|E):|dpkg: (warning|error)' "$work/apt.log" &&
    fail "the upgrade warned: $(grep -E '^(W|E):|dpkg: (warning|error)' "$work/apt.log" | head -3)"
for package in $packages; do
    [ "$(dpkg-query -W -f '${Status} ${Version}' $package)" = "install ok installed $(dpkg-deb -f "$work"/out/${package}_*.deb Version)" ] ||
        fail "$package is [$(dpkg-query -W -f '${Status} ${Version}' $package)] after the upgrade"
done
entry=$(getent group kdr)
[ "$(echo "$entry" | cut -d: -f3)" = "$gid" ] || fail "the group kdr changed: [$entry], gid was $gid"
case ",$(echo "$entry" | cut -d: -f4)," in *",$user,"*) ;; *) fail "$user is no longer in kdr: [$entry]" ;; esac
expect_state upgrade /usr/bin/kdrio "root:root 755 cap_sys_rawio=p"
expect_state upgrade /usr/bin/kdr "root:root 755 cap_sys_rawio=p"
expect_state upgrade $overridden "root:kdr 750 "
[ "$(dpkg-statoverride --list $overridden)" = "root kdr 750 $overridden" ] ||
    fail "the statoverride of $overridden is [$(dpkg-statoverride --list $overridden)]"
# The module now belongs to python3-kdr alone, and imports for root and for the member.
owner=$(dpkg -S $module/__init__.py 2>&1)
[ "$owner" = "python3-kdr: $module/__init__.py" ] || fail "dpkg -S says [$owner]"
dpkg -L kdr-drivers | grep -q python3 && fail "kdr-drivers still lists Python files"
version=$(dpkg-query -W -f '${Version}' python3-kdr)
imported=$(su $user -s /bin/sh -c "/usr/bin/python3 -c 'import kdr; print(kdr.__version__)'" 2>&1)
[ "$imported" = "$version" ] || fail "the member's import of kdr gives [$imported], expected $version"

# A C caller built against the installed library, with pkg-config and with
# CMake, runs on the simulated board with the installed kdr.
mkdir "$work/caller"
cat >"$work/caller/caller.c" <<'EOF'
#include <kdr.h>
#include <stdio.h>
int main(void) {
    kdr_board *board;
    char title[KDR_TEXT_MAX];
    int status = kdr_open(&board, NULL);
    if (status == KDR_OK)
        status = kdr_title(board, title, sizeof title);
    if (status != KDR_OK) {
        fprintf(stderr, "%s\n", kdr_strerror(status));
        return 1;
    }
    puts(title);
    kdr_close(board);
    return 0;
}
EOF
cat >"$work/caller/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(caller C)
find_package(kdr REQUIRED)
add_executable(caller caller.c)
target_link_libraries(caller PRIVATE kdr::kdr)
EOF
if cc -o "$work/caller-pc" "$work/caller/caller.c" $(pkg-config --cflags --libs kdr) 2>"$work/cc.log"; then
    said=$(kdrsim "$work/caller-pc" 2>&1)
    [ "$said" = KDR ] || fail "the caller built with pkg-config printed [$said]"
else
    fail "the caller does not build with pkg-config: $(cat "$work/cc.log")"
fi
if cmake -S "$work/caller" -B "$work/caller-build" >"$work/caller.log" 2>&1 &&
    cmake --build "$work/caller-build" >>"$work/caller.log" 2>&1; then
    said=$(kdrsim "$work/caller-build/caller" 2>&1)
    [ "$said" = KDR ] || fail "the caller built with find_package(kdr) printed [$said]"
else
    fail "the caller does not build with find_package(kdr): $(cat "$work/caller.log")"
fi

# Purge, the member gone first: nothing of the four is left, nor the byte-code,
# nor the group.
for package in $packages; do dpkg -L $package; done | sort -u >"$work/listed"
env -u PYTHONDONTWRITEBYTECODE /usr/bin/python3 -c 'import kdr.testing' || fail "the new module does not import for root"
userdel $user
dpkg --purge python3-kdr libkdr-dev libkdr1 kdr-drivers >"$work/dpkg.log" 2>&1 ||
    fail "dpkg --purge failed: $(cat "$work/dpkg.log")"
grep -q 'warning' "$work/dpkg.log" && fail "the purge warned: $(cat "$work/dpkg.log")"
left=$(while read -r path; do
    case $path in /usr/share/* | /usr/lib/* | /usr/bin/* | /usr/include/*) [ -f "$path" ] || [ -L "$path" ] && echo "$path" ;; esac
done <"$work/listed")
[ -z "$left" ] || fail "the purge left files: $(echo "$left" | head -5 | tr '\n' ' ')"
[ ! -e $module ] || fail "the purge left $module: $(find $module | head -5 | paste -sd ' ')"
getent group kdr >/dev/null && fail "the purge left the group kdr, which had no members"

[ $status = 0 ] && echo "upgrade from the single package $(basename "$old_deb") to the four packages: all checks passed"
exit $status
