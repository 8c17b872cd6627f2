#!/bin/sh
# The shared library exports exactly the version script's symbols, each in
# its version node, and nothing else.
#   check-symbols.sh LIBRARY VERSION_SCRIPT
set -eu
library=$1 map=$2
command -v nm >/dev/null || { echo "SKIP: nm is not installed"; exit 77; }
node=$(sed -n 's/^\([A-Z_0-9.]*\) {.*/\1/p' "$map")
[ -n "$node" ] || { echo "FAIL: no version node in $map" >&2; exit 1; }
listed=$(sed -n '/global:/,/local:/s/^ *\([a-z_0-9]*\);.*/\1/p' "$map" | sort)
exported=$(nm -D --defined-only "$library" | awk '{ print $3 }' | sort)
expected=$( { printf '%s\n' "$node"; printf '%s\n' "$listed" | sed "s/\$/@@$node/"; } | sort)
if [ "$exported" != "$expected" ]; then
  echo "FAIL: $library exports, against $map:" >&2
  printf '%s\n' "$expected" >"${TMPDIR:-/tmp}/expected.$$"
  printf '%s\n' "$exported" | diff -u "${TMPDIR:-/tmp}/expected.$$" - >&2 || true
  rm -f "${TMPDIR:-/tmp}/expected.$$"
  exit 1
fi
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libkdr.so.1 ] || { echo "FAIL: soname '$soname', not libkdr.so.1" >&2; exit 1; }
echo "ok: $(printf '%s\n' "$listed" | wc -l) symbols, all in $node, soname $soname"
