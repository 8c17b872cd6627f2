#!/bin/sh
# Builds the Debian package from a build directory into a temporary folder,
# checks its metadata and contents, runs lintian on it, extracts it (never
# installs it) and runs the extracted programs and examples.
# usage: test-deb.sh BUILD_DIR VERSION ARCHITECTURE LIBRARY EXAMPLES_SOURCE
#   LIBRARY: the simulator library's installed path under /usr
#   EXAMPLES_SOURCE: the examples' source folder, with their runner and expected output
# Exits 77 (skipped) after all other checks passed when lintian is not installed.
set -u
build=$1 version=$2 architecture=$3 library=$4 examples=$5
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
# libc6 from the binaries; adduser and setcap for kdr-access setup, run by the postinst.
for dependency in libc6 adduser libcap2-bin; do
    case ", $depends" in
        *", $dependency "* | *", $dependency,"* | *", $dependency") ;;
        *) fail "Depends does not name $dependency: $depends" ;;
    esac
done

# What the package installs, under /usr.
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/list"
for path in /usr/bin/kdrio /usr/bin/kdriof /usr/bin/kdr /usr/bin/kdrsim /usr/bin/kdr-access \
    /usr/share/man/man1/kdrio.1.gz /usr/share/man/man1/kdriof.1.gz /usr/share/man/man1/kdrsim.1.gz \
    /usr/share/man/man1/kdr-access.1.gz /usr/lib/udev/rules.d/60-kdr-port.rules \
    /usr/share/bash-completion/completions/kdrio /usr/share/bash-completion/completions/kdriof \
    /usr/share/bash-completion/completions/kdr-access /usr/share/bash-completion/completions/kdr \
    /usr/share/lintian/overrides/kdr-drivers \
    /usr/share/doc/kdr-drivers/callers.md \
    /usr/share/doc/kdr-drivers/README.md /usr/share/doc/kdr-drivers/copyright \
    /usr/share/doc/kdr-drivers/changelog.gz "$library" \
    /usr/lib/python3/dist-packages/kdr/__init__.py /usr/lib/python3/dist-packages/kdr/py.typed \
    /usr/bin/kdr-panel /usr/share/man/man1/kdr-panel.1.gz \
    /usr/lib/python3/dist-packages/kdr/panel/server.py \
    /usr/lib/python3/dist-packages/kdr/panel/page/panel.js \
    "/usr/lib/python3/dist-packages/kdr-$version.dist-info/entry_points.txt"; do
    grep -qx "$path" "$work/list" || fail "the package does not hold $path"
done
# Nothing else: no test program, no header, nothing outside /usr.
stray=$(grep -v -x -e '/' -e '/usr/' -e '/usr/bin/' -e '/usr/bin/kdrio' -e '/usr/bin/kdriof' -e '/usr/bin/kdr' \
    -e '/usr/bin/kdrsim' -e '/usr/bin/kdr-access' -e "$library" -e "$(dirname "$library")/" \
    -e "$(dirname "$library")/kdrsim-confine" \
    -e "$(dirname "$library")/kdrsim-board" -e '/usr/lib/' -e '/usr/lib/udev/\(rules\.d/\)\{0,1\}' \
    -e '/usr/lib/udev/rules.d/60-kdr-port.rules' -e '/usr/share/lintian/\(overrides/\)\{0,1\}' \
    -e '/usr/share/lintian/overrides/kdr-drivers' \
    -e '/usr/lib/[^/]*/' -e '/usr/share/' -e '/usr/share/man/\(man1/\)\{0,1\}' \
    -e '/usr/share/man/man1/kd[a-z-]*\.1\.gz' -e '/usr/share/bash-completion/\(completions/\)\{0,1\}' \
    -e '/usr/share/bash-completion/completions/kdr\(io\|iof\|-access\)\{0,1\}' \
    -e '/usr/share/doc/' -e '/usr/share/doc/kdr-drivers/.*' \
    -e '/usr/bin/kdr' -e '/usr/bin/kdr-panel' -e '/usr/lib/python3/\(dist-packages/\)\{0,1\}' \
    -e '/usr/lib/python3/dist-packages/kdr\(-[0-9.]*\.dist-info\)\{0,1\}/.*' "$work/list")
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
[ -L "$usr/share/man/man1/kdriof.1.gz" ] || fail "man1/kdriof.1.gz is not a symbolic link"
cmp -s "$usr/share/man/man1/kdriof.1.gz" "$usr/share/man/man1/kdrio.1.gz" ||
    fail "man1/kdriof.1.gz does not lead to kdrio.1.gz"
# The change log names the package's version.
first=$(gzip -dc "$usr/share/doc/kdr-drivers/changelog.gz" | head -1)
[ "$first" = "kdr-drivers ($version) unstable; urgency=medium" ] ||
    fail "the change log begins with [$first], not version $version"

# kdr-access works on the drivers beside it, here the extracted ones; its try
# reads the simulated board, never a real port. Its completion offers its two words.
"$usr/bin/kdrsim" "$usr/bin/kdr-access" check >"$work/access" 2>&1
[ "$(head -1 "$work/access")" = "kdr-access check: user $(id -un), drivers in $usr/bin" ] &&
    grep -qx 'ok   kdrio eb 0: digital input 0 reads 0' "$work/access" ||
    fail "extracted kdr-access check under kdrsim: $(cat "$work/access")"
completion=$(bash -c ". '$usr/share/bash-completion/completions/kdr-access' && complete -p kdr-access")
[ "$completion" = "complete -W 'check setup' kdr-access" ] || fail "kdr-access completion: [$completion]"
# The maintainer scripts: postinst, prerm and postrm, executable.
dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - >"$work/control"
for script in postinst prerm postrm; do
    grep -Eq "^-rwxr-xr-x .* \./$script$" "$work/control" || fail "the package has no executable $script"
done

# The simulator wrapper finds its library in the extracted tree.
"$usr/bin/kdrsim" --check "$usr/bin/kdrio" >"$work/check" 2>&1 ||
    fail "extracted kdrsim --check kdrio: $(cat "$work/check")"

doc=$usr/share/doc/kdr-drivers
# Every relative link of the installed documents leads to an installed file.
for page in README.md callers.md; do
    for target in $(grep -o '](\([^)#:]*\))' "$doc/$page" | sed 's/^](\(.*\))$/\1/'); do
        [ -e "$doc/$target" ] || fail "the installed $page links $target, which is not installed"
    done
done

# The examples as installed: the scripts executable where they lie, the C
# caller compiled from its installed source, all finding the programs through PATH.
for script in kdr-example.sh kdr_caller.py; do
    [ -x "$doc/examples/$script" ] || fail "examples/$script is not executable"
done
installed_example() {
    KDRIO=$usr/bin/kdrio KDRIOF=$usr/bin/kdriof sh "$examples/run-example.sh" \
        "$usr/bin/kdrsim" "$doc/examples/$1" "$examples/$2" "PATH=$usr/bin:/usr/bin:/bin" \
        "PYTHONPATH=$usr/lib/python3/dist-packages" -- "$3" ||
        fail "the installed example $3 does not run as the test suite runs it"
}
installed_example board.txt shell.expected "$doc/examples/kdr-example.sh"
if command -v python3 >/dev/null; then
    installed_example board.txt python-caller.expected "$doc/examples/kdr_caller.py"
fi
if cc -o "$work/kdr_caller" "$doc/examples/kdr_caller.c" 2>"$work/cc.log"; then
    installed_example board.txt caller.expected "$work/kdr_caller"
else
    fail "the installed kdr_caller.c does not compile: $(cat "$work/cc.log")"
fi

# lintian: nothing at the error or warning level, and no hardening tag among
# its notes (lintian -I).
if command -v lintian >/dev/null; then
    # Its own notes (such as one on running as root) go to standard error.
    lintian --fail-on error,warning --display-level '>=warning' "$deb" >"$work/lintian" \
        2>"$work/lintian.err" ||
        fail "lintian: $(cat "$work/lintian" "$work/lintian.err")"
    lintian -I "$deb" >"$work/lintian" 2>"$work/lintian.err"
    grep hardening "$work/lintian" && fail "lintian -I lists hardening tags"
    lintian_said="lintian: no error and no warning"
else
    lintian_said=
fi

[ $status -eq 0 ] || exit $status
echo "package $(basename "$deb"): all checks passed (Depends: $depends)"
if [ -z "$lintian_said" ]; then
    echo "SKIP: lintian is not installed (apt-get install lintian)"
    exit 77
fi
echo "$lintian_said"
