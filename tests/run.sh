#!/usr/bin/env bash
# The whole test suite from a fresh clone:
#   1. release build, warnings as errors: unit, black-box, simulator, documentation,
#      packaging and example tests, and the start-up cost check;
#   2. the same suite built with the address and undefined-behaviour sanitizers
#      (the start-up cost check aside, which measures the release build);
#   3. the drivers on a real kernel in a virtual machine (label vm, tests/vm/);
#   4. the fuzz targets of the number conversions, for a bounded time.
# KDR_FUZZ_SECONDS sets the fuzzing time per target (default 60; 0 skips it);
# KDR_VM=0 skips the virtual machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
release=${KDR_BUILD_DIR:-$root/build-test}
sanitized=${KDR_SANITIZE_BUILD_DIR:-$root/build-sanitize}
fuzz_seconds=${KDR_FUZZ_SECONDS:-60}
jobs=$(nproc)

step() { printf '\n=== %s\n' "$*"; }

# What the suite needs from the machine; on a machine that lacks any of it and
# lets us, the distribution's packages are installed.
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v valgrind >/dev/null || need+=(valgrind)
command -v groff >/dev/null || need+=(groff-base)
command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
[ -d /usr/share/i18n/locales ] && command -v localedef >/dev/null || need+=(locales)
if [ "${KDR_FUZZ_SECONDS:-60}" != 0 ]; then
  command -v clang++ >/dev/null || need+=(clang)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
fi
if [ ${#need[@]} -gt 0 ]; then
  step "installing ${need[*]}"
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
  else
    echo "missing: ${need[*]}; install these packages and run again" >&2
    exit 1
  fi
fi

# The virtual machine's packages, without the recommended ones (a desktop's worth
# for qemu); without them the stage says it is skipped.
vm_need=()
if [ "${KDR_VM:-1}" != 0 ]; then
  command -v qemu-system-x86_64 >/dev/null || vm_need+=(qemu-system-x86)
  [ -x /bin/busybox ] && ! ldd /bin/busybox >/dev/null 2>&1 || vm_need+=(busybox-static)
  command -v cpio >/dev/null || vm_need+=(cpio)
  command -v udevadm >/dev/null || vm_need+=(udev)
  command -v setcap >/dev/null || vm_need+=(libcap2-bin)
  command -v xz >/dev/null || vm_need+=(xz-utils)
  # The guest's kernel is fetched by name from the package lists.
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null &&
     { [ ${#vm_need[@]} -gt 0 ] || ! apt-cache show linux-image-amd64 >/dev/null 2>&1; }; then
    step "installing ${vm_need[*]:-nothing; fetching the package lists}"
    apt-get update -qq
    [ ${#vm_need[@]} = 0 ] ||
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${vm_need[@]}"
  fi
fi

step "release build"
cmake -S "$root" -B "$release" -DCMAKE_BUILD_TYPE=Release -DKDR_WERROR=ON -DKDR_TESTS=ON
cmake --build "$release" -j "$jobs"
step "release tests"
ctest --test-dir "$release" --output-on-failure -j "$jobs" -LE vm
if [ "${KDR_VM:-1}" != 0 ]; then
  step "real-kernel tests"
  # From its own directory, so that the stage keeps a ctest log of its own.
  ctest --test-dir "$release/tests/vm" -V
fi

step "sanitizer build"
cmake -S "$root" -B "$sanitized" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKDR_WERROR=ON -DKDR_TESTS=ON -DKDR_SANITIZE=ON
cmake --build "$sanitized" -j "$jobs"
step "sanitizer tests"
ASAN_OPTIONS=${ASAN_OPTIONS:-verify_asan_link_order=0} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1} \
  ctest --test-dir "$sanitized" --output-on-failure -j "$jobs" -LE 'bench|package|vm'

if [ "$fuzz_seconds" != 0 ]; then
  step "fuzzing, ${fuzz_seconds}s per target"
  bash "$root/fuzz/run.sh" "$fuzz_seconds"
fi
step "all tests passed"
