#!/bin/sh
# cmake --install under /usr/local, as the README installs: the Python module
# lands where that prefix's python3 reads modules, so that `import kdr` and the
# installed Python example work with nothing set. As root, in a private mount
# namespace with the staged tree on /usr/local itself; otherwise staged with
# DESTDIR, python3's own search path under /usr/local taken into the stage.
# usage: test-prefix.sh BUILD_DIR PYTHON3 EXAMPLES_SOURCE
#   PYTHON3: the python3 that the build found, whose search path counts
set -u
build=$1 python=$2 examples=$3

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if [ "${4:-}" != --inside ]; then
    [ -x "$python" ] || { echo "SKIP: no python3 was found at configure time"; exit 77; }
    work=$(mktemp -d) || exit 1
    trap 'rm -rf "$work"' EXIT
    DESTDIR=$work/stage cmake --install "$build" --prefix /usr/local >"$work/install.log" 2>&1 ||
        fail "cmake --install failed: $(cat "$work/install.log")"
    if [ "$(id -u)" = 0 ] && unshare -m --propagation private true 2>/dev/null; then
        unshare -m --propagation private sh "$0" "$build" "$python" "$examples" --inside "$work"
        exit
    fi
    # python3's own directories under /usr/local, in the stage.
    search=$("$python" -c 'import sys; print(":".join(p for p in sys.path if p.startswith("/usr/local/")))')
    [ -n "$search" ] || fail "$python reads no modules under /usr/local"
    PYTHONPATH=$(echo "$search" | sed "s|/usr/local/|$work/stage/usr/local/|g")
    export PYTHONPATH
    prefix=$work/stage/usr/local
else
    work=$5
    mount --bind "$work/stage/usr/local" /usr/local || fail "cannot bind the stage on /usr/local"
    prefix=/usr/local
    unset PYTHONPATH
fi

module=$(env -u PYTHONDONTWRITEBYTECODE "$python" -B -c 'import kdr; print(kdr.__file__)' 2>&1) ||
    fail "import kdr after cmake --install under /usr/local: $module (installed: $(cd "$prefix" && find . -name __init__.py -path '*kdr*'))"
case $module in
    "$prefix"/lib/*/kdr/__init__.py) ;;
    *) fail "import kdr found [$module], not the module installed under $prefix" ;;
esac

# The Python example as callers.md runs it: from its installed folder, the
# programs found through PATH.
doc=$prefix/share/doc/kdr-drivers
KDRIO=$prefix/bin/kdrio KDRIOF=$prefix/bin/kdriof sh "$examples/run-example.sh" \
    "$prefix/bin/kdrsim" "$doc/examples/board.txt" "$examples/python-caller.expected" \
    "PATH=$prefix/bin:/usr/bin:/bin" ${PYTHONPATH:+"PYTHONPATH=$PYTHONPATH"} -- \
    "$python" "$doc/examples/kdr_caller.py" ||
    fail "the installed Python example does not run after cmake --install under /usr/local"
echo "cmake --install under /usr/local: kdr imports from $module, and the installed Python example runs"
