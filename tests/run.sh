#!/usr/bin/env bash
# The whole test suite from a fresh clone, as root or as an ordinary user:
#   - the prerequisites: as root on a Debian machine, missing packages are installed;
#   - release build, warnings as errors: unit, black-box, simulator, documentation,
#     packaging and example tests, and the start-up cost check;
#   - the same suite built with the address and undefined-behaviour sanitizers
#     (the start-up cost check and the package test aside, which need the release build);
#   - the drivers on a real kernel in a virtual machine (label vm, tests/vm/);
#   - the fuzz targets of the number conversions, for a bounded time.
# Every stage runs, even after one has failed. The output ends with the tests that
# were skipped and why, then a table of the stages; the exit status is 1 when any
# stage failed.
# KDR_FUZZ_SECONDS sets the fuzzing time per target (default 60; 0 skips it);
# KDR_JOBS the parallel jobs of builds and tests (default: all processors);
# KDR_VM=0 leaves out the virtual machine.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
release=${KDR_BUILD_DIR:-$root/build-test}
sanitized=${KDR_SANITIZE_BUILD_DIR:-$root/build-sanitize}
fuzz_seconds=${KDR_FUZZ_SECONDS:-60}
jobs=${KDR_JOBS:-$(nproc)}
# Some tools live in /usr/sbin or /sbin (setcap, getcap), which an ordinary
# user's PATH lacks on Debian.
for dir in /usr/sbin /sbin; do
  case :$PATH: in *:$dir:*) ;; *) PATH=$PATH:$dir ;; esac
done
export PATH

stage_names=() stage_results=() stage_times=()
declare -A stage_passed=()

# stage NAME [--needs EARLIER] COMMAND...: runs one stage and records its result;
# a command that exits with 77 was skipped, with its reason among the skipped tests.
# A stage that needs an earlier one is not run when that one failed.
stage() {
  local name=$1 needs=
  shift
  if [ "${1-}" = --needs ]; then
    needs=$2
    shift 2
  fi
  printf '\n=== %s\n' "$name"
  local started=$SECONDS result
  if [ -n "$needs" ] && [ -z "${stage_passed[$needs]-}" ]; then
    result="not run ($needs failed)"
  else
    "$@"
    local code=$?
    case $code in
      0) result=passed stage_passed[$name]=1 ;;
      77) result="skipped (see skipped tests)" ;;
      *) result="FAILED (status $code)" ;;
    esac
  fi
  echo "--- $name: $result"
  stage_names+=("$name") stage_results+=("$result") stage_times+=("$((SECONDS - started))s")
}

# A stage left out on purpose: shown in the table, counted as no failure.
stage_left_out() {
  stage_names+=("$1") stage_results+=("skipped ($2)") stage_times+=(-)
}

# What the suite needs from the machine. As root with apt-get, the missing
# distribution packages are installed; otherwise they are listed and the stage fails.
prerequisites() {
  local need=()
  command -v cmake >/dev/null || need+=(cmake)
  command -v g++ >/dev/null || need+=(g++)
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  command -v valgrind >/dev/null || need+=(valgrind)
  command -v groff >/dev/null || need+=(groff-base)
  { command -v dpkg-deb && command -v dpkg-shlibdeps; } >/dev/null || need+=(dpkg-dev)
  command -v lintian >/dev/null || need+=(lintian)
  # The package tests build a caller against the installed library with pkg-config.
  command -v pkg-config >/dev/null || need+=(pkgconf)
  command -v python3 >/dev/null || need+=(python3)
  # The C library's caller project is built with pkg-config.
  command -v pkg-config >/dev/null || need+=(pkgconf)
  # The Python module's stage: pytest and mypy, and the tools that build its wheel.
  [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import pytest' 2>/dev/null || need+=(python3-pytest)
  command -v mypy >/dev/null || need+=(mypy)
  # numpy is optional for the module; its array tests skip without it.
  [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import numpy' 2>/dev/null || need+=(python3-numpy)
  [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import build, setuptools, wheel, ensurepip' 2>/dev/null ||
    need+=(python3-build python3-setuptools python3-wheel python3-venv)
  # kdr-panel's page in a headless browser.
  [ -x /usr/bin/chromium ] || need+=(chromium)
  [ -x /usr/bin/chromedriver ] || need+=(chromium-driver)
  [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import selenium' 2>/dev/null || need+=(python3-selenium)
  [ -d /usr/share/i18n/locales ] && command -v localedef >/dev/null || need+=(locales)
  if [ "$fuzz_seconds" != 0 ]; then
    command -v clang++ >/dev/null || need+=(clang)
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
      need+=(libclang-rt-dev)
  fi
  [ ${#need[@]} -gt 0 ] || { echo "all present"; return 0; }
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "installing ${need[*]}"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
  else
    echo "missing: ${need[*]}; as root: apt-get install ${need[*]}" >&2
    return 1
  fi
}

configure_and_build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DKDR_WERROR=ON -DKDR_TESTS=ON "$@" && cmake --build "$dir" -j "$jobs"
}

sanitizer_tests() {
  ASAN_OPTIONS=${ASAN_OPTIONS:-verify_asan_link_order=0} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1} \
    ctest --test-dir "$sanitized" --output-on-failure --no-tests=error -j "$jobs" -LE 'bench|package|vm'
}

# The drivers on a real kernel. Its packages without the recommended ones (a
# desktop's worth for qemu), and the package lists, from which the guest's
# kernel is fetched; where something is missing the stage skips and says why.
# Run from its own directory, so that it keeps a ctest log of its own.
real_kernel_tests() {
  local need=()
  command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
  [ -x /bin/busybox ] && ! ldd /bin/busybox >/dev/null 2>&1 || need+=(busybox-static)
  command -v cpio >/dev/null || need+=(cpio)
  command -v udevadm >/dev/null || need+=(udev)
  command -v setcap >/dev/null || need+=(libcap2-bin)
  command -v xz >/dev/null || need+=(xz-utils)
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null &&
     { [ ${#need[@]} -gt 0 ] || ! apt-cache show linux-image-amd64 >/dev/null 2>&1; }; then
    apt-get update -qq
    [ ${#need[@]} = 0 ] ||
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
  fi
  ctest --test-dir "$release/tests/vm" --no-tests=error -V || return
  # A machine where QEMU cannot run counts as skipped, not passed.
  [ -z "$(skipped_tests "$release/tests/vm")" ] || return 77
}

# The Python module's tests (python/tests) with the first python3 that has
# pytest, on the release build's programs; run as root, again as the user
# nobody, since the module's users are ordinary users.
python_tests() {
  local python= candidate
  for candidate in python3 /usr/bin/python3; do
    if "$candidate" -c 'import pytest' 2>/dev/null; then python=$candidate; break; fi
  done
  [ -n "$python" ] || { echo "SKIP: no python3 with pytest (apt-get install python3-pytest)"; return 77; }
  [ -x "$release/bin/kdr" ] && [ -x "$release/bin/kdrsim" ] ||
    { echo "SKIP: the kdr program or kdrsim is not built in $release/bin"; return 77; }
  # -p no:kdr: an installed module's plugin (the package's) stays out, so that
  # the tests load the sources' own.
  local run=(env KDR_BIN="$release/bin" PYTHONDONTWRITEBYTECODE=1 "$python" -m pytest
             -p no:cacheprovider -p no:kdr -q -rs "$root/python/tests")
  (cd / && "${run[@]}") || return
  [ "$(id -u)" = 0 ] || return 0
  if ! command -v setpriv >/dev/null || ! id nobody >/dev/null 2>&1; then
    echo "SKIP: not run as an ordinary user: no setpriv or no user nobody"
    return 0
  fi
  local as_nobody=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups
                   env HOME=/tmp TMPDIR=/tmp)
  if ! "${as_nobody[@]}" test -r "$root/python/tests/conftest.py" -a -x "$release/bin/kdr"; then
    echo "SKIP: not run as the user nobody: it cannot reach $root or $release"
    return 0
  fi
  echo "again as the user nobody:"
  (cd / && "${as_nobody[@]}" "${run[@]}")
}

# The skipped tests of a build directory's last ctest run, one line each with the
# reason: the line after GoogleTest's "Skipped", or a script's "SKIP: reason" line.
skipped_tests() {
  local log=$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Test: / { test = $3; reason = "" }
    reason == "next" { reason = $0 }
    /: Skipped$/ { reason = "next" }
    /^SKIP: / { reason = substr($0, 7) }
    /^<end of output>$/ && reason != "" && reason != "next" { print "  " test ": " reason; reason = "" }
  ' "$log"
}

stage prerequisites prerequisites
stage "release build" configure_and_build "$release" -DCMAKE_BUILD_TYPE=Release
stage "release tests" --needs "release build" \
  ctest --test-dir "$release" --output-on-failure --no-tests=error -j "$jobs" -LE vm
if [ "${KDR_VM:-1}" != 0 ]; then
  stage "real-kernel tests" --needs "release build" real_kernel_tests
else
  stage_left_out "real-kernel tests" "KDR_VM=0"
fi
stage "python module tests" --needs "release build" python_tests
stage "sanitizer build" configure_and_build "$sanitized" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKDR_SANITIZE=ON
stage "sanitizer tests" --needs "sanitizer build" sanitizer_tests
if [ "$fuzz_seconds" != 0 ]; then
  stage "fuzzing, ${fuzz_seconds}s per target" bash "$root/fuzz/run.sh" "$fuzz_seconds"
else
  stage_left_out fuzzing "KDR_FUZZ_SECONDS=0"
fi

skipped=$({ skipped_tests "$release"; skipped_tests "$release/tests/vm"; skipped_tests "$sanitized"; } | sort -u)
printf '\n=== skipped tests\n%s\n' "${skipped:-  none}"

printf '\n=== results\n'
status=0 skipped_stages=0
for i in "${!stage_names[@]}"; do
  printf '%-34s %-30s %s\n' "${stage_names[$i]}" "${stage_results[$i]}" "${stage_times[$i]}"
  case ${stage_results[$i]} in
    passed) ;;
    skipped*) skipped_stages=$((skipped_stages + 1)) ;;
    *) status=1 ;;
  esac
done
verdict="all stages passed"
[ $status -eq 0 ] || verdict="some stages FAILED"
[ $skipped_stages -eq 0 ] || verdict="$verdict, $skipped_stages skipped"
echo "$verdict"
exit $status
