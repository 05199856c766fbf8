#!/usr/bin/env bash
# Sets up, checks formatting, then builds from scratch and runs the whole test suite three
# times, each build in its own folder: the default build, AddressSanitizer with
# UndefinedBehaviorSanitizer, and ThreadSanitizer; then it builds the libFuzzer targets with
# clang and runs each from its corpus for a bounded time (scripts/fuzz.sh); last it cross-builds
# the Windows targets with MinGW-w64 and runs their tests under Wine in a private network
# namespace (scripts/windows-probe.sh), or says why it cannot.
#   scripts/test.sh                        formatting, all three suites, the fuzz targets and the
#                                          Windows stage (what CI runs)
#   QUOR_SANITIZE=none scripts/test.sh     formatting and the default suite only
#   QUOR_SANITIZE=asan scripts/test.sh     formatting and the ASan+UBSan suite only
#   QUOR_SANITIZE=tsan scripts/test.sh     formatting and the TSan suite only
#   QUOR_SANITIZE=fuzz scripts/test.sh     formatting and the fuzz targets only
#   QUOR_SANITIZE=windows scripts/test.sh  formatting and the Windows stage only
# Extra arguments go to every ctest run (for example: -L unit, or -LE wallclock).
# QUOR_FUZZ_SECONDS sets how long each fuzz target runs (30 by default). The time of each stage
# is printed at the end, also after a failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/ensure-deps.sh"

case "${QUOR_SANITIZE:-}" in
  "") suites=(default asan tsan fuzz windows) ;;
  none) suites=(default) ;;
  asan | tsan | fuzz | windows) suites=("$QUOR_SANITIZE") ;;
  *) echo "QUOR_SANITIZE must be none, asan, tsan, fuzz or windows" >&2; exit 2 ;;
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

# What every build here adds to the developer's default configuration: line tables only (-g1:
# a sanitizer's report and a backtrace still name file and line, and compiles and links take far
# less time than with full debug information); with g++, the test programs' shared precompiled
# header and the gold linker (part of binutils, as ld is), which links the many programs faster.
# The shared library itself is linked by ld as in every other build: gold applies its version
# script differently and would export thread-local and function-static objects. The ASan+UBSan
# build compiles its C++ at -O1, which instruments as much and compiles in a little over half the
# time (the one C test stays at -O2: at -O1 gcc's weaker range analysis warns of a truncation
# that cannot happen).
ci_flags() {
  local opt=-O2
  [ "$1" = asan ] && opt=-O1
  printf '%s\n' -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$opt -g1 -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  [ "$1" = fuzz ] || [ "$1" = windows ] && return
  printf '%s\n' -DQUOR_TEST_PCH=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold
}

# cmake_build SUITE BUILD [CMAKE ARGUMENTS...]
cmake_build() {
  local suite=$1 build=$2 flags
  shift 2
  mapfile -t flags < <(ci_flags "$suite")
  rm -rf "$build"
  cmake -S "$root" -B "$build" -G Ninja "${flags[@]}" "$@"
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
  timed "fuzz build" cmake_build fuzz "$build" -DCMAKE_CXX_COMPILER=clang++ -DQUOR_BUILD_FUZZ=ON -DQUOR_BUILD_TESTS=OFF
  finish_fault_cases
  timed "fuzz runs" bash "$root/scripts/fuzz.sh" "$build" "${QUOR_FUZZ_SECONDS:-30}"
}

# The Windows stage: the library, its DLL and every registered Windows test program built once,
# without sanitizers (there are none for MinGW-w64), then run under Wine in a private network
# namespace by scripts/windows-probe.sh, with the socket probes. Where the toolchain and Wine
# cannot be installed, or no namespace can be made, it says so and the run goes on.
windows_unavailable() {
  if [ "$(id -u)" -ne 0 ] || ! unshare -n true 2> /dev/null; then
    echo "needs root and network namespaces (unshare -n)"
  elif ! "$root/scripts/ensure-deps.sh" windows >&2; then
    echo "the MinGW-w64 toolchain and wine64 cannot be installed here"
  fi
}
run_windows() {
  local build="$root/build/test-windows" why
  why=$(windows_unavailable)
  if [ -n "$why" ]; then
    echo "=== Windows stage SKIPPED: $why; the Windows build is not tested in this run"
    stages+=("windows: skipped ($why)")
    return 0
  fi
  echo "=== Windows build in $build, its tests under Wine"
  timed "windows build" cmake_build windows "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
  finish_fault_cases
  timed "windows tests under wine" env QUOR_WINDOWS_BUILD="$build" QUOR_NO_BUILD=1 \
    bash "$root/scripts/windows-probe.sh" "$@"
}

run_suite() {
  local suite=$1
  shift
  if [ "$suite" = fuzz ]; then
    run_fuzz
    return
  fi
  if [ "$suite" = windows ]; then
    run_windows "$@"
    return
  fi
  local build flags=()
  case "$suite" in
    default) build="$root/build/test" ;;
    asan) build="$root/build/test-asan"; flags=(-DQUOR_ASAN=ON) ;;
    tsan) build="$root/build/test-tsan"; flags=(-DQUOR_TSAN=ON) ;;
  esac
  # The fault cases and the soak wait on the wall clock for minutes and find faults of the
  # library's logic, not of memory or threads: the default suite runs them, once, after its
  # other tests and beside the next suite's build.
  echo "=== $suite suite in $build"
  timed "$suite build" cmake_build "$suite" "$build" "${flags[@]}"
  finish_fault_cases
  timed "$suite tests" run_ctest "$build" "$suite" -E '^faults_' "$@"
  [ "$suite" = default ] && start_fault_cases "$build" "$@"
  return 0
}

# The fault cases mostly wait (on namespaces, a frozen process, a lossy link) with generous
# bounds, so they run in the background while the next stage builds; their output is held in a
# log and shown when they end, before the next suite's tests start or at the end of the run.
fault_pid=""
fault_log=""
start_fault_cases() {
  local build=$1
  shift
  fault_log="$build/fault-cases.log"
  echo "=== fault cases of the default suite, in the background (output when they end)"
  (
    start=$SECONDS
    status=0
    run_ctest "$build" default -R '^faults_' "$@" > "$fault_log" 2>&1 || status=$?
    echo "$((SECONDS - start))" > "$fault_log.seconds"
    exit "$status"
  ) &
  fault_pid=$!
}
finish_fault_cases() {
  [ -n "$fault_pid" ] || return 0
  local pid=$fault_pid status=0
  fault_pid=""
  wait "$pid" || status=$?
  echo "=== fault cases of the default suite"
  cat "$fault_log"
  stages+=("default fault cases (beside the next stage): $(cat "$fault_log.seconds" 2> /dev/null || echo '?')")
  return "$status"
}
# A failure elsewhere still waits for them (each is bounded by its ctest time-out) and shows them.
trap 'finish_fault_cases || true; report_times' EXIT

timed "formatting" bash "$root/scripts/check-format.sh"
for suite in "${suites[@]}"; do
  run_suite "$suite" "$@"
done
finish_fault_cases
