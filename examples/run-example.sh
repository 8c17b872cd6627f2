#!/bin/sh
# Runs one example against the simulated board and compares what it prints,
# followed by its exit status, with the expected text.
#
# usage: run-example.sh KDRSIM BOARD EXPECTED [NAME=VALUE...] -- COMMAND [ARGS...]
#
# KDRIO and KDRIOF in the environment name the two drivers.  The NAME=VALUE
# pairs are set for the example, on top of LANG=C.UTF-8 and a private
# fr_FR.UTF-8 locale (FRENCH_LOCALE, through LOCPATH).
set -u
kdrsim=$1 board=$2 expected=$3
shift 3

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# On a lab PC /dev/port is the real board: refuse to run the example unless
# the simulator takes effect for both drivers.
for program in "$KDRIO" "$KDRIOF"; do
    "$kdrsim" --check "$program" >/dev/null ||
        fail "the simulator does not take effect for $program; not running the example"
done

work=$(mktemp -d) || fail "no temporary directory"
trap 'rm -rf "$work"' EXIT
mkdir "$work/locales" "$work/cwd"
localedef --no-archive -i fr_FR -f UTF-8 "$work/locales/fr_FR.UTF-8" >"$work/localedef.log" 2>&1
[ -f "$work/locales/fr_FR.UTF-8/LC_NUMERIC" ] ||
    fail "cannot build the locale fr_FR.UTF-8: $(cat "$work/localedef.log")"

settings=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    settings="$settings $1"
    shift
done
[ $# -gt 1 ] || fail "no command given"
shift

# In a sanitizer build the sanitizer run-time's own SIGFPE handler would be
# the disposition a driver finds at start-up, and a driver ends by the
# disposition it found: leave SIGFPE alone so that it dies by the signal as it
# does outside such a build.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}handle_sigfpe=0
export ASAN_OPTIONS

# The state file keeps the board's output ports from one driver run to the
# next, as the real board does.
# $settings is split on purpose: one word per NAME=VALUE.
(cd "$work/cwd" &&
    env -u LC_ALL -u LC_NUMERIC -u LC_CTYPE LANG=C.UTF-8 \
        LOCPATH="$work/locales" FRENCH_LOCALE=fr_FR.UTF-8 $settings \
        "$kdrsim" --board "$board" --state "$work/state" -- "$@" \
        >"$work/stdout" 2>"$work/stderr")
echo "exit status $?" >>"$work/stdout"

status=0
if ! diff -u "$expected" "$work/stdout"; then
    echo "FAIL: the output differs from $expected" >&2
    status=1
fi
if [ -s "$work/stderr" ]; then
    echo "FAIL: the example wrote on standard error:" >&2
    cat "$work/stderr" >&2
    status=1
fi
exit $status
