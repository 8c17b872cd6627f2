#!/bin/sh
# Runs a libkdr example under the simulated board and compares what it
# prints, followed by its exit status, with the expected text.
#
# usage: run-libkdr-example.sh KDRSIM BOARD EXPECTED -- COMMAND [ARGS...]
# KDR_PROGRAM in the environment names the kdr program (default: on PATH).
set -u
kdrsim=$1 board=$2 expected=$3
shift 3
[ "$1" = -- ] && shift
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
"$kdrsim" --board "$board" --state "$work/state.bin" -- "$@" >"$work/out" 2>&1
echo "status $?" >>"$work/out"
if ! cmp -s "$expected" "$work/out"; then
    echo "FAIL: $* printed, against $expected:" >&2
    diff -u "$expected" "$work/out" >&2
    exit 1
fi
echo "ok: $*"
