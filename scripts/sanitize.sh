#!/usr/bin/env bash
# Builds Velmora with sanitizers into a folder of its own (build-asan or build-tsan, or $VELMORA_BUILD_DIR) and
# runs the test suite inside the headless desktop, like scripts/test.sh. A finding fails its test program with
# the report in the test's output.
# The full address pass (no ctest arguments) then runs the fuzz targets for a few seconds each
# (scripts/fuzz.sh; VELMORA_FUZZ_SECONDS=0 leaves them out).
# Usage: scripts/sanitize.sh [address|thread] [ctest arguments...]   ("address" also checks undefined behaviour)
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-address}
[ $# -gt 0 ] && shift
fuzz=0
if [ "$kind" = address ] && [ $# -eq 0 ] && [ "${VELMORA_FUZZ_SECONDS:-6}" != 0 ]; then
  fuzz=1
fi
case "$kind" in
address) default_dir=build-asan ;;
thread) default_dir=build-tsan ;;
*) echo "usage: $0 [address|thread] [ctest arguments...]" >&2; exit 2 ;;
esac
export VELMORA_BUILD_DIR=${VELMORA_BUILD_DIR:-$default_dir}
if [ ! -f "$VELMORA_BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$VELMORA_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE="$kind" \
    -DVELMORA_BUILD_BENCH=OFF
fi
scripts/build.sh -j "${VELMORA_SANITIZE_JOBS:-3}"

supp=$PWD/scripts/sanitizers
# Leaks are reported for our code; the suppressions name libraries of the system that keep what they
# allocate for the life of the process.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1:strict_init_order=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$supp/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Tests start child processes (the product, the test program itself) with QProcess from programs that already
# run threads; the child execs at once, which the thread sanitizer lets through only when told not to die at
# such a fork.
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$supp/tsan.supp:halt_on_error=0:second_deadlock_stack=1:die_after_fork=0}
status=0
scripts/with-desktop.sh scripts/with-keyring.sh \
  ctest --test-dir "$VELMORA_BUILD_DIR" --output-on-failure -j "${VELMORA_SANITIZE_JOBS:-3}" "$@" || status=$?
if [ "$fuzz" = 1 ]; then
  scripts/fuzz.sh || status=1
fi
exit "$status"
