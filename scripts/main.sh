#!/usr/bin/env bash
# Sets up, builds from scratch and runs the main job: the sample program's demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/ensure-deps.sh"
build="$root/build/main"
rm -rf "$build"
cmake -S "$root" -B "$build" -G Ninja -DQUOR_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target quor36_test
# The library reads ../Config/quor.ini relative to the working directory: run from a folder one
# level below the repository root so that it finds the repository's Config/.
# Without arguments it runs the demo; arguments, when given, go to quor36_test instead.
cd "$root/build"
if [ $# -eq 0 ]; then set -- demo; fi
exec "$build/src/apps/quor36_test" "$@"
