#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, address and undefined-behaviour checks) into a folder
# of their own (build-fuzz, or $VELMORA_FUZZ_BUILD_DIR), runs each over the inputs that once found a fault
# (fuzz/regressions/<target>/) and then fuzzes it for a few seconds from its seeds (fuzz/corpus/<target>/).
# A finding fails the script and leaves the input that found it in the working folder it names; keep such an
# input in fuzz/regressions/<target>/ with the fix. Skipped, successfully, where clang or libFuzzer is missing.
# Usage: scripts/fuzz.sh [seconds per target]   (default 6; $VELMORA_FUZZ_SECONDS too)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${VELMORA_FUZZ_SECONDS:-6}}
build_dir=${VELMORA_FUZZ_BUILD_DIR:-build-fuzz}

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  >"$probe/probe.cpp"
if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null ||
  ! clang++ -fsanitize=fuzzer,address "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
  echo "fuzz: clang with libFuzzer is not installed; the fuzz targets are skipped"
  exit 0
fi

if [ ! -f "$build_dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORA_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1"
fi
VELMORA_BUILD_DIR=$build_dir scripts/build.sh --target velmora_fuzz -j "${VELMORA_SANITIZE_JOBS:-$(nproc)}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/sanitizers/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for program in "$build_dir"/fuzz/fuzz_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  name=${program##*/fuzz_}
  work=$probe/$name
  mkdir -p "$work/corpus" "$work/findings"
  # Regression inputs first, each run once; then fuzzing from the seeds, in a copy so the checkout stays
  # as it is.
  regressions=(fuzz/regressions/"$name"/*)
  if [ -e "${regressions[0]}" ] && ! "$program" -runs=1 "${regressions[@]}" >"$work/log" 2>&1; then
    cat "$work/log"
    failed+=("$name (regression)")
    continue
  fi
  if [ -d "fuzz/corpus/$name" ]; then
    cp -r "fuzz/corpus/$name/." "$work/corpus/"
  fi
  if "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/findings/" "$work/corpus" >"$work/log" 2>&1; then
    echo "fuzz: $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$') runs"
  else
    tail -n 60 "$work/log"
    kept=fuzz-findings/$name
    mkdir -p "$kept"
    cp "$work/findings/"* "$kept/" 2>/dev/null || true
    failed+=("$name (input kept in $kept)")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  printf 'fuzz: found a fault: %s\n' "${failed[@]}" >&2
  exit 1
fi
