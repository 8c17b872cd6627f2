#!/bin/sh
# Builds the Debian package from a build directory into a temporary folder,
# checks its metadata and contents, extracts it (never installs it) and runs
# the extracted programs.
# usage: test-deb.sh BUILD_DIR VERSION ARCHITECTURE
set -u
build=$1 version=$2 architecture=$3
status=0

fail() {
    echo "FAIL: $*" >&2
    status=1
}

for tool in cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
[ -n "$architecture" ] || { echo "FAIL: no package architecture (dpkg missing at configure time)" >&2; exit 1; }

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack -G DEB failed" >&2
    exit 1
fi
set -- "$work"/out/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { echo "FAIL: expected one .deb, found: $*" >&2; exit 1; }
deb=$1
[ "$(basename "$deb")" = "kdr-drivers_${version}_${architecture}.deb" ] ||
    fail "package file is $(basename "$deb")"

field() {
    dpkg-deb -f "$deb" "$1"
}
[ "$(field Package)" = kdr-drivers ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$architecture" ] ||
    fail "Architecture: $(field Architecture), expected $architecture"
[ "$(field Section)" = electronics ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
[ -n "$depends" ] || fail "Depends is empty: the dependencies were not computed"
case ", $depends" in
    *", libc6 "* | *", libc6,"* | *", libc6") ;;
    *) fail "Depends does not name libc6: $depends" ;;
esac

# What the package installs, under /usr.
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/list"
for path in /usr/bin/kdrio /usr/bin/kdriof /usr/bin/kdrsim \
    /usr/share/man/man1/kdrio.1 /usr/share/man/man1/kdriof.1 /usr/share/man/man1/kdrsim.1 \
    /usr/share/bash-completion/completions/kdrio /usr/share/bash-completion/completions/kdriof \
    /usr/share/doc/kdr-drivers/60-kdr-port.rules /usr/share/doc/kdr-drivers/callers.md \
    /usr/share/doc/kdr-drivers/README.md; do
    grep -qx "$path" "$work/list" || fail "the package does not hold $path"
done
grep -q '/libkdrsim\.so$' "$work/list" || fail "the package does not hold libkdrsim.so"
# Nothing else: no test program, no header, nothing outside /usr.
stray=$(grep -v -x -e '/' -e '/usr/' -e '/usr/bin/' -e '/usr/bin/kdrio' -e '/usr/bin/kdriof' \
    -e '/usr/bin/kdrsim' -e '/usr/lib/' -e '/usr/lib/\(.*/\)\{0,1\}kdrsim/\(libkdrsim\.so\|kdrsim-confine\)\{0,1\}' \
    -e '/usr/lib/[^/]*/' -e '/usr/share/' -e '/usr/share/man/\(man1/\)\{0,1\}' \
    -e '/usr/share/man/man1/kd[a-z]*\.1' -e '/usr/share/bash-completion/\(completions/\)\{0,1\}' \
    -e '/usr/share/bash-completion/completions/kdriof\{0,1\}' \
    -e '/usr/share/doc/' -e '/usr/share/doc/kdr-drivers/.*' "$work/list")
[ -z "$stray" ] || fail "the package holds unexpected files: $(echo "$stray" | head -5 | tr '\n' ' ')"

dpkg-deb -x "$deb" "$work/root"
usr=$work/root/usr

# The extracted programs run, and kdriof writes beside its program path.
printf 'KDR\n' >"$work/expected"
"$usr/bin/kdrio" titre >"$work/titre" 2>"$work/stderr"
cmp -s "$work/titre" "$work/expected" && [ ! -s "$work/stderr" ] ||
    fail "extracted bin/kdrio titre wrote [$(od -c "$work/titre" | head -2)] [$(cat "$work/stderr")]"
"$usr/bin/kdriof" titre
cmp -s "$usr/bin/fdll32.txt" "$work/expected" ||
    fail "extracted bin/kdriof titre did not write KDR into bin/fdll32.txt"

# The manual page of kdriof is a link that resolves to the one of kdrio.
[ -L "$usr/share/man/man1/kdriof.1" ] || fail "man1/kdriof.1 is not a symbolic link"
cmp -s "$usr/share/man/man1/kdriof.1" "$usr/share/man/man1/kdrio.1" ||
    fail "man1/kdriof.1 does not lead to kdrio.1"

# The simulator wrapper finds its library in the extracted tree.
"$usr/bin/kdrsim" --check "$usr/bin/kdrio" >"$work/check" 2>&1 ||
    fail "extracted kdrsim --check kdrio: $(cat "$work/check")"

[ $status -eq 0 ] && echo "package $(basename "$deb"): all checks passed (Depends: $depends)"
exit $status
