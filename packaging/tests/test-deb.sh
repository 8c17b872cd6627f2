#!/bin/sh
# Builds the Debian packages from a build directory into a temporary folder,
# checks their metadata and contents, runs lintian on each, extracts them
# together (never installs them) and runs the extracted programs, examples and
# the installed README's commands.
# usage: test-deb.sh BUILD_DIR VERSION ARCHITECTURE LIBRARY EXAMPLES_SOURCE PACKAGES
#   LIBRARY: the simulator library's installed path under /usr
#   EXAMPLES_SOURCE: the examples' source folder, with their runner and expected output
#   PACKAGES: the packages that the build makes, separated by semicolons
# Exits 77 (skipped) after all other checks passed when lintian is not installed.
set -u
build=$1 version=$2 architecture=$3 library=$4 examples=$5
packages=$(echo "$6" | tr ';' ' ')
status=0

fail() {
    echo "FAIL: $*" >&2
    status=1
}

for tool in cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
[ -n "$architecture" ] || { echo "FAIL: no package architecture (dpkg missing at configure time)" >&2; exit 1; }
for package in kdr-drivers python3-kdr; do
    case " $packages " in
        *" $package "*) ;;
        *) echo "FAIL: the build makes the packages [$packages], not $package" >&2; exit 1 ;;
    esac
done

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack -G DEB failed" >&2
    exit 1
fi

# One file for each package, under Debian's name; python3-kdr for every architecture.
arch_of() {
    case $1 in python3-kdr) echo all ;; *) echo "$architecture" ;; esac
}
expected_files=
for package in $packages; do
    expected_files="$expected_files ${package}_${version}_$(arch_of $package).deb"
done
found_files=$(cd "$work/out" && ls *.deb | sort | paste -sd ' ')
[ "$found_files" = "$(echo $expected_files | tr ' ' '\n' | sort | paste -sd ' ')" ] ||
    { echo "FAIL: cpack made [$found_files], expected [$expected_files]" >&2; exit 1; }
deb_of() {
    echo "$work/out/${1}_${version}_$(arch_of "$1").deb"
}

field() {   # field PACKAGE NAME
    dpkg-deb -f "$(deb_of "$1")" "$2"
}
has_relation() {   # has_relation PACKAGE FIELD RELATION: FIELD names RELATION, version and all
    case ", $(field "$1" "$2")," in
        *", $3,"*) ;;
        *) fail "$1: $2 [$(field "$1" "$2")] does not name [$3]" ;;
    esac
}
for package in $packages; do
    [ "$(field $package Package)" = $package ] || fail "$package: Package: $(field $package Package)"
    [ "$(field $package Version)" = "$version" ] || fail "$package: Version: $(field $package Version), expected $version"
    [ "$(field $package Architecture)" = "$(arch_of $package)" ] ||
        fail "$package: Architecture: $(field $package Architecture), expected $(arch_of $package)"
    [ -n "$(field $package Maintainer)" ] || fail "$package: no Maintainer"
    # Its own summary first, then its long description.
    summary=$(field $package Description | head -1)
    [ -n "$summary" ] && [ "$(field $package Description | grep -cxF " $summary")" = 0 ] ||
        fail "$package: the Description's summary [$summary] is missing or repeated"
    [ "$package" = kdr-drivers ] || [ "$(field $package Source)" = kdr-drivers ] ||
        fail "$package: Source: [$(field $package Source)], expected kdr-drivers"
done
sections="kdr-drivers:electronics libkdr1:libs libkdr-dev:libdevel python3-kdr:python"
for package in $packages; do
    for pair in $sections; do
        [ "${pair%%:*}" = $package ] && { [ "$(field $package Section)" = "${pair#*:}" ] ||
            fail "$package: Section: $(field $package Section), expected ${pair#*:}"; }
    done
done
# libc6 from the binaries; adduser and setcap for kdr-access setup, run by the postinst.
depends=$(field kdr-drivers Depends)
for dependency in libc6 adduser libcap2-bin; do
    case ", $depends" in
        *", $dependency "* | *", $dependency,"* | *", $dependency") ;;
        *) fail "kdr-drivers: Depends does not name $dependency: $depends" ;;
    esac
done
has_relation python3-kdr Depends "kdr-drivers (>= $version)"
has_relation python3-kdr Depends "python3 (>= 3.9)"
# The module left kdr-drivers in 1.1.0: python3-kdr takes its files from an
# older kdr-drivers, and is not unpacked beside one.
has_relation python3-kdr Replaces "kdr-drivers (<< 1.1.0)"
has_relation python3-kdr Breaks "kdr-drivers (<< 1.1.0)"
case " $packages " in *" libkdr1 "*)
    has_relation libkdr-dev Depends "libkdr1 (= $version)"
    has_relation libkdr1 Depends "kdr-drivers (>= $version)" ;;
esac

# What each package installs, under /usr: the files it must hold, and
# patterns (grep basic expressions) that every one of its files matches.
doc_files() {   # doc_files PACKAGE: the licence and the change log in its own folder
    echo "/usr/share/doc/$1/copyright /usr/share/doc/$1/changelog.gz"
}
must_hold() {   # must_hold PACKAGE
    case $1 in
    kdr-drivers) echo /usr/bin/kdrio /usr/bin/kdriof /usr/bin/kdr /usr/bin/kdrsim /usr/bin/kdr-access \
        /usr/share/man/man1/kdrio.1.gz /usr/share/man/man1/kdriof.1.gz /usr/share/man/man1/kdrsim.1.gz \
        /usr/share/man/man1/kdr-access.1.gz /usr/lib/udev/rules.d/60-kdr-port.rules \
        /usr/share/bash-completion/completions/kdrio /usr/share/bash-completion/completions/kdriof \
        /usr/share/bash-completion/completions/kdr-access /usr/share/bash-completion/completions/kdr \
        /usr/share/lintian/overrides/kdr-drivers /usr/share/doc/kdr-drivers/callers.md \
        /usr/share/doc/kdr-drivers/README.md "$library" ;;
    python3-kdr) echo /usr/lib/python3/dist-packages/kdr/__init__.py /usr/lib/python3/dist-packages/kdr/py.typed \
        "/usr/lib/python3/dist-packages/kdr-$version.dist-info/entry_points.txt" /usr/share/doc/kdr-drivers/python.md
        # The browser panel, where the sources have it: its program, page and manual.
        [ ! -d "$examples/../python/kdr/panel" ] || echo /usr/bin/kdr-panel \
            /usr/lib/python3/dist-packages/kdr/panel/page/index.html /usr/share/man/man1/kdr-panel.1.gz ;;
    libkdr1) echo "/usr/lib/$multiarch/libkdr.so.1" ;;
    libkdr-dev) echo /usr/include/kdr.h /usr/include/kdr/board.hpp "/usr/lib/$multiarch/libkdr.so" \
        "/usr/lib/$multiarch/libkdr.a" "/usr/lib/$multiarch/pkgconfig/kdr.pc" \
        "/usr/lib/$multiarch/cmake/kdr/kdrConfig.cmake" "/usr/lib/$multiarch/cmake/kdr/kdrConfigVersion.cmake" ;;
    esac
    doc_files "$1"
}
may_hold() {   # may_hold PACKAGE: its patterns, one a line
    case $1 in
    kdr-drivers) printf '%s\n' '/usr/bin/kdr\(io\|iof\|sim\|-access\)\{0,1\}' "$library" \
        "$(dirname "$library")/kdrsim-\(confine\|board\)" '/usr/lib/udev/rules.d/60-kdr-port.rules' \
        '/usr/share/lintian/overrides/kdr-drivers' '/usr/share/man/man1/kd[a-z-]*\.1\.gz' \
        '/usr/share/bash-completion/completions/kdr\(io\|iof\|-access\)\{0,1\}' \
        '/usr/share/doc/kdr-drivers/\(README\.md\|callers\.md\)' '/usr/share/doc/kdr-drivers/examples/.*' ;;
    python3-kdr) printf '%s\n' '/usr/lib/python3/dist-packages/kdr\(-[0-9.]*\.dist-info\)\{0,1\}/.*' \
        '/usr/share/doc/kdr-drivers/\(python\.md\|panel\.md\|panel\.png\)' '/usr/bin/kdr-panel' \
        '/usr/share/man/man1/kdr-panel\.1\.gz' ;;
    libkdr1) printf '%s\n' "/usr/lib/$multiarch/libkdr\.so\.1\(\.[0-9.]*\)\{0,1\}" ;;
    libkdr-dev) printf '%s\n' '/usr/include/kdr\.h' '/usr/include/kdr/.*' "/usr/lib/$multiarch/libkdr\.\(so\|a\)" \
        "/usr/lib/$multiarch/pkgconfig/kdr\.pc" "/usr/lib/$multiarch/cmake/kdr/.*" \
        '/usr/share/man/man3/.*\.3\.gz' '/usr/share/doc/kdr-drivers/c\.md' '/usr/share/doc/libkdr-dev/.*' ;;
    esac
    echo "/usr/share/doc/$1/\(copyright\|changelog\.gz\)"
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo "$(uname -m)-linux-gnu")
for package in $packages; do
    dpkg-deb -c "$(deb_of $package)" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' >"$work/$package.files"
    for path in $(must_hold $package); do
        grep -qx "$path" "$work/$package.files" || fail "$package does not hold $path"
    done
    may_hold $package >"$work/$package.patterns"
    stray=$(grep -v -x -f "$work/$package.patterns" "$work/$package.files")
    [ -z "$stray" ] || fail "$package holds unexpected files: $(echo "$stray" | head -5 | tr '\n' ' ')"
done
# No file in two packages.
shared=$(cat "$work"/*.files | sort | uniq -d)
[ -z "$shared" ] || fail "files in two packages: $(echo "$shared" | head -5 | tr '\n' ' ')"

# All of them extracted into one tree, as if installed together.
for package in $packages; do
    dpkg-deb -x "$(deb_of $package)" "$work/root"
done
deb=$(deb_of kdr-drivers)

# The library's symbols file lists exactly what it exports, each name with its
# version node: a symbol missing from the file, or one the library no longer
# has, is a fault (of the version script or of the file).
case " $packages " in *" libkdr1 "*)
    mkdir "$work/symbols" "$work/libkdr1"
    dpkg-deb -x "$(deb_of libkdr1)" "$work/libkdr1"
    dpkg-deb -I "$(deb_of libkdr1)" symbols >"$work/symbols/file"
    (cd "$work/symbols" && dpkg-gensymbols -v"$version" -plibkdr1 -P"$work/libkdr1" -O"$work/symbols/exported") \
        >"$work/symbols/log" 2>&1 || fail "dpkg-gensymbols: $(cat "$work/symbols/log")"
    grep '^ ' "$work/symbols/file" | awk '{ print $1 }' | sort >"$work/symbols/listed"
    grep '^ ' "$work/symbols/exported" | awk '{ print $1 }' | sort >"$work/symbols/found"
    [ -s "$work/symbols/found" ] && cmp -s "$work/symbols/listed" "$work/symbols/found" ||
        fail "libkdr1's symbols file and the library differ: $(diff "$work/symbols/listed" "$work/symbols/found" | grep '^[<>]' | head -5 | tr '\n' ' ')"
    [ "$(head -1 "$work/symbols/file")" = "libkdr.so.1 libkdr1 #MINVER#" ] ||
        fail "libkdr1's symbols file begins with [$(head -1 "$work/symbols/file")]" ;;
esac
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
# Each package's change log, that of their source, names the version.
for package in $packages; do
    first=$(gzip -dc "$usr/share/doc/$package/changelog.gz" | head -1)
    [ "$first" = "kdr-drivers ($version) unstable; urgency=medium" ] ||
        fail "$package: the change log begins with [$first], not version $version"
done

# kdr-access works on the drivers beside it, here the extracted ones; its try
# reads the simulated board, never a real port. Its completion offers its two words.
"$usr/bin/kdrsim" "$usr/bin/kdr-access" check >"$work/access" 2>&1
[ "$(head -1 "$work/access")" = "kdr-access check: user $(id -un), drivers in $usr/bin" ] &&
    grep -qx 'ok   kdrio eb 0: digital input 0 reads 0' "$work/access" ||
    fail "extracted kdr-access check under kdrsim: $(cat "$work/access")"
completion=$(bash -c ". '$usr/share/bash-completion/completions/kdr-access' && complete -p kdr-access")
[ "$completion" = "complete -W 'check setup' kdr-access" ] || fail "kdr-access completion: [$completion]"
# The maintainer scripts, executable, and the other control files: the
# library's shlibs, symbols and the trigger that refreshes the loader's cache
# (its scripts call no ldconfig).
control_files() {   # control_files PACKAGE: executable scripts, then plain files
    case $1 in
        kdr-drivers) echo postinst postrm ;;
        python3-kdr) echo postinst prerm ;;
        libkdr1) echo shlibs symbols triggers ;;
    esac
}
for package in $packages; do
    dpkg-deb --ctrl-tarfile "$(deb_of $package)" | tar -tvf - >"$work/control"
    for file in $(control_files $package); do
        case $file in post* | pre*) mode=-rwxr-xr-x ;; *) mode=-rw-r--r-- ;; esac
        grep -Eq "^$mode .* \./$file$" "$work/control" || fail "$package has no control file $file, mode $mode"
    done
done
case " $packages " in *" libkdr1 "*)
    dpkg-deb --ctrl-tarfile "$(deb_of libkdr1)" | tar -tf - | grep -E '/(pre|post)(inst|rm)$' &&
        fail "libkdr1 has maintainer scripts"
    dpkg-deb -I "$(deb_of libkdr1)" triggers | grep -qx 'activate-noawait ldconfig' ||
        fail "libkdr1 does not activate the ldconfig trigger"
    shlibs=$(dpkg-deb -I "$(deb_of libkdr1)" shlibs)
    [ "$shlibs" = "libkdr 1 libkdr1 (>= $version)" ] || fail "libkdr1's shlibs: [$shlibs]" ;;
esac

# The simulator wrapper finds its library in the extracted tree.
"$usr/bin/kdrsim" --check "$usr/bin/kdrio" >"$work/check" 2>&1 ||
    fail "extracted kdrsim --check kdrio: $(cat "$work/check")"

doc=$usr/share/doc/kdr-drivers
# The installed README speaks of the installed system, not of the sources.
grep -n -e 'build/bin' -e 'tests/run\.sh' -e 'source tree' -e 'examples/board\.txt' "$doc/README.md" &&
    fail "the installed README speaks of the source tree"
# Its simulator block runs line for line on the extracted tree, as a user
# would run it on the installed one (the tree's /usr in place of /usr).
readme_block=$(awk '
    /^<!-- run line for line by packaging\/tests\/test-deb.sh/ { marked = 1; next }
    marked && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside' "$doc/README.md")
[ "$(echo "$readme_block" | grep -c .)" -ge 3 ] || fail "the installed README has no block for this test"
(
    cd "$work" || exit 1
    echo "$readme_block" | sed -e "s|/tmp/|$work/|g" -e "s| /usr/| $usr/|g" | while IFS= read -r line; do
        PATH=$usr/bin:/usr/bin:/bin sh -c "$line" >"$work/readme-line.log" 2>&1 </dev/null ||
            { echo "FAIL: the installed README's [$line] failed: $(cat "$work/readme-line.log")" >&2; exit 1; }
        case $line in
            *'kdrio ea 0'*) [ "$(cat "$work/readme-line.log")" = 128 ] ||
                { echo "FAIL: [$line] printed [$(cat "$work/readme-line.log")], the README says 128" >&2; exit 1; } ;;
            cd\ *) cd "${line#cd }" || exit 1 ;;
        esac
    done
) || status=1
# Both READMEs say what the board drives for `kdrio sad 1 4.5`: the volts of
# the nearest byte, as kdrsim --show gives them after that command.
"$usr/bin/kdrsim" --state "$work/sad.state" "$usr/bin/kdrio" sad 1 4.5 >/dev/null &&
    driven=$("$usr/bin/kdrsim" --show "$work/sad.state" | awk 'tolower($1) == "sa1" { print $3 }')
[ -n "${driven:-}" ] || fail "kdrsim --show names no volts for analog output 1 after kdrio sad 1 4.5"
for readme in "$doc/README.md" "$examples/../README.md"; do
    said=$(grep -F 'kdrio sad 1 4.5 ' "$readme")
    case $said in
        *"(${driven:-?} V)"*) ;;
        *) fail "$readme: [$said] does not say that the board drives ${driven:-?} V" ;;
    esac
done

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
    for package in $packages; do
        # Its own notes (such as one on running as root) go to standard error.
        lintian --fail-on error,warning --display-level '>=warning' "$(deb_of $package)" >"$work/lintian" \
            2>"$work/lintian.err" ||
            fail "lintian on $package: $(cat "$work/lintian" "$work/lintian.err")"
        lintian -I "$(deb_of $package)" >"$work/lintian" 2>"$work/lintian.err"
        grep -e hardening -e unused-override "$work/lintian" &&
            fail "lintian -I on $package lists hardening tags or an unused override"
    done
    lintian_said="lintian: no error and no warning on $packages"
else
    lintian_said=
fi

[ $status -eq 0 ] || exit $status
echo "packages $expected_files: all checks passed"
if [ -z "$lintian_said" ]; then
    echo "SKIP: lintian is not installed (apt-get install lintian)"
    exit 77
fi
echo "$lintian_said"
