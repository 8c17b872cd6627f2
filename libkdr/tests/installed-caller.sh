#!/bin/sh
# Installs the library from the build tree into a fresh prefix with
# cmake --install (the components libkdr1 and libkdr-dev alone), then builds
# the examples outside the tree twice, with pkg-config and with
# find_package(kdr), and runs each on the simulated board.
#   installed-caller.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1 source=$2
command -v pkg-config >/dev/null || { echo "SKIP: pkg-config is not installed"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/libkdr-caller.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
for component in libkdr1 libkdr-dev; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
examples=$source/examples
kdrsim=$build/bin/kdrsim
export KDR_PROGRAM="$build/bin/kdr"
libdir=$(dirname "$(find "$prefix" -name libkdr.so -print -quit)")
fail() { echo "FAIL: $*" >&2; exit 1; }
run() {
  output=$("$kdrsim" --board "$examples/board-libkdr.txt" --state "$work/state.bin" -- "$@") ||
    fail "$* ended with status $?"
  rm -f "$work/state.bin"
  case $output in *"1.23482 V"*) ;; *) fail "$* printed: $output" ;; esac
}

# pkg-config: shared, with the run path of the prefix; static.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -Wall -Werror -o "$work/pc_c" "$examples/libkdr_example.c" \
  $(pkg-config --cflags --libs kdr) -Wl,-rpath,"$libdir"
c++ -std=c++17 -Wall -Werror -o "$work/pc_cpp" "$examples/libkdr_example.cpp" \
  $(pkg-config --cflags --libs kdr) -Wl,-rpath,"$libdir"
cc -std=c99 -Wall -Werror -o "$work/pc_static" "$examples/libkdr_example.c" \
  $(pkg-config --cflags kdr) -L"$(pkg-config --variable=libdir kdr)" -l:libkdr.a -pthread -lm
for program in pc_c pc_cpp pc_static; do run "$work/$program"; done
readelf -d "$work/pc_c" | grep -q 'NEEDED.*libkdr.so.1' || fail "pc_c does not need libkdr.so.1"
readelf -d "$work/pc_static" | grep -q 'libkdr' && fail "pc_static needs the shared library"

# find_package(kdr).
cmake -S "$source/libkdr/tests/caller-project" -B "$work/project" -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXAMPLES="$examples" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/project" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
for program in caller_c caller_cpp caller_static; do run "$work/project/$program"; done
echo "ok: built outside the tree with pkg-config and with find_package(kdr), and run"
