#!/usr/bin/env bash
# Every test of the project, the way CI runs it: installs what it needs
# (Debian 12, as root), then builds and tests three ways:
#   1. the normal build with warnings as errors (unit and appliance tests);
#   2. the same under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. an armhf cross build whose unit tests run under qemu-arm;
# and finally runs each fuzz target for a while.
# Environment: RZ_FUZZ_SECONDS (default 60), RZ_SKIP_INSTALL=1 to skip apt-get.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
out=${RZ_BUILD_ROOT:-$top/build-ci}
fuzz_seconds=${RZ_FUZZ_SECONDS:-60}

step() { printf '\n==== %s\n' "$*"; }

if [ "${RZ_SKIP_INSTALL:-0}" != 1 ]; then
  step "installing dependencies"
  export DEBIAN_FRONTEND=noninteractive
  dpkg --add-architecture armhf
  apt-get update -q
  apt-get install -y -q --no-install-recommends \
    cmake make g++ clang libclang-rt-dev libsqlite3-dev libgtest-dev sqlite3 \
    util-linux mount kmod procps psmisc gdb strace perl python3 file tmux \
    pkg-config fuse3 libfuse3-dev \
    crossbuild-essential-armhf qemu-user-static libsqlite3-dev:armhf libgtest-dev:armhf
fi

run_suite() {  # name, extra cmake args...
  local name=$1; shift
  step "build: $name"
  cmake -S "$top" -B "$out/$name" -DRZ_WERROR=ON "$@" >"$out/$name.configure.log" ||
    { cat "$out/$name.configure.log"; return 1; }
  cmake --build "$out/$name" -j "$jobs"
  step "test: $name"
  (cd "$out/$name" && ctest --output-on-failure -j "$jobs" ${RZ_CTEST_ARGS:-})
}

mkdir -p "$out"
run_suite normal
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite sanitize -DRZ_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
run_suite armhf -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake"

if [ -f "$top/fuzz/run.sh" ]; then
  step "fuzz: ${fuzz_seconds}s per target"
  bash "$top/fuzz/run.sh" "$fuzz_seconds"
fi
step "all tests passed"
