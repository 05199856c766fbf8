#!/usr/bin/env bash
# Sets up, builds from scratch and runs the whole test suite.
#   scripts/test.sh                 default build (what CI runs)
#   QUOR_SANITIZE=asan scripts/test.sh   AddressSanitizer + UndefinedBehaviorSanitizer
#   QUOR_SANITIZE=tsan scripts/test.sh   ThreadSanitizer
# Extra arguments go to ctest (for example: -L unit, or -LE wallclock).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/ensure-deps.sh"

flags=()
case "${QUOR_SANITIZE:-}" in
  "") build="$root/build/test" ;;
  asan) build="$root/build/test-asan"; flags+=(-DQUOR_ASAN=ON) ;;
  tsan) build="$root/build/test-tsan"; flags+=(-DQUOR_TSAN=ON) ;;
  *) echo "QUOR_SANITIZE must be asan or tsan" >&2; exit 2 ;;
esac

rm -rf "$build"
cmake -S "$root" -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$(nproc)"
# Stop at the first race, with both stacks of a lock-order report.
if [ "${QUOR_SANITIZE:-}" = tsan ]; then
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
fi
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
