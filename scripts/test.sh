#!/usr/bin/env bash
# Sets up, checks formatting, then builds from scratch and runs the whole test suite three
# times, each build in its own folder: the default build, AddressSanitizer with
# UndefinedBehaviorSanitizer, and ThreadSanitizer; last it builds the libFuzzer targets with
# clang and runs each from its corpus for a bounded time (scripts/fuzz.sh).
#   scripts/test.sh                        formatting, all three suites and the fuzz targets (what CI runs)
#   QUOR_SANITIZE=none scripts/test.sh     formatting and the default suite only
#   QUOR_SANITIZE=asan scripts/test.sh     formatting and the ASan+UBSan suite only
#   QUOR_SANITIZE=tsan scripts/test.sh     formatting and the TSan suite only
#   QUOR_SANITIZE=fuzz scripts/test.sh     formatting and the fuzz targets only
# Extra arguments go to every ctest run (for example: -L unit, or -LE wallclock).
# QUOR_FUZZ_SECONDS sets how long each fuzz target runs (60 by default). The time of each stage
# is printed at the end, also after a failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/ensure-deps.sh"

case "${QUOR_SANITIZE:-}" in
  "") suites=(default asan tsan fuzz) ;;
  none) suites=(default) ;;
  asan | tsan | fuzz) suites=("$QUOR_SANITIZE") ;;
  *) echo "QUOR_SANITIZE must be none, asan, tsan or fuzz" >&2; exit 2 ;;
esac

stages=()
started=$SECONDS
report_times() {
  echo
  echo "stage times (seconds):"
  if ((${#stages[@]} > 0)); then printf '  %s\n' "${stages[@]}"; fi
  echo "  total: $((SECONDS - started))"
}
trap report_times EXIT

# timed NAME COMMAND...: runs the command and notes how long it took.
timed() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  stages+=("$name: $((SECONDS - start))")
}

cmake_build() {
  local build=$1
  shift
  rm -rf "$build"
  cmake -S "$root" -B "$build" -G Ninja "$@"
  cmake --build "$build" -j "$(nproc)"
}

run_ctest() {
  local build=$1 suite=$2
  shift 2
  local env=()
  # Stop at the first race, with both stacks of a lock-order report.
  if [ "$suite" = tsan ]; then
    env=("TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}")
  fi
  (cd "$build" && env "${env[@]}" ctest --output-on-failure -j "$(nproc)" "$@")
}

# The fuzz build holds the fuzz targets alone; a finding of any target fails the stage.
run_fuzz() {
  local build="$root/build/test-fuzz"
  echo "=== fuzz targets in $build"
  timed "fuzz build" cmake_build "$build" -DCMAKE_CXX_COMPILER=clang++ -DQUOR_BUILD_FUZZ=ON -DQUOR_BUILD_TESTS=OFF
  timed "fuzz runs" bash "$root/scripts/fuzz.sh" "$build" "${QUOR_FUZZ_SECONDS:-60}"
}

run_suite() {
  local suite=$1
  shift
  if [ "$suite" = fuzz ]; then
    run_fuzz
    return
  fi
  local build flags=()
  case "$suite" in
    default) build="$root/build/test" ;;
    asan) build="$root/build/test-asan"; flags=(-DQUOR_ASAN=ON) ;;
    tsan) build="$root/build/test-tsan"; flags=(-DQUOR_TSAN=ON) ;;
  esac
  # The fault cases and the soak wait on the wall clock for minutes and find faults of the
  # library's logic, not of memory or threads: the default suite runs them, once.
  local skip=()
  [ "$suite" = default ] || skip=(-E '^faults_')
  echo "=== $suite suite in $build"
  timed "$suite build" cmake_build "$build" "${flags[@]}"
  timed "$suite tests" run_ctest "$build" "$suite" "${skip[@]}" "$@"
}

timed "formatting" bash "$root/scripts/check-format.sh"
for suite in "${suites[@]}"; do
  run_suite "$suite" "$@"
done
