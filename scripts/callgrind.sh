#!/usr/bin/env bash
# Instructions per exchange of a 64-byte call and a 64-byte event, on the proxy's side and on the
# stub's, counted by callgrind: a figure that does not depend on the machine's load.
#
#   bash scripts/callgrind.sh [--rev REV | --driver PATH] [--calls N1,N2] [--events N1,N2]
#
# Each pattern runs twice under callgrind (bench/exchange_count.cc, which isolates itself in a
# private network namespace), with N1 and with N2 exchanges; the difference of the two totals of
# each process divided by N2-N1 is the cost of one exchange, free of start-up and teardown. The
# time-driven work of the library (heartbeats, housekeeping) runs while the exchanges run and is
# counted in, slowed down by the counting as everything else is.
#
# --rev measures another revision of this repository (say the main branch, to compare): it is
# exported by git archive into build/callgrind-REV, the driver of this tree replaces its own (so
# both are measured alike), and it is built there. --driver measures a driver already built (a copy kept from
# an earlier build), without building anything.
set -euo pipefail
cd "$(dirname "$0")/.."

rev=""
driver=""
calls="500,1500"
events="4000,12000"
while [ $# -gt 0 ]; do
  case "$1" in
    --rev) rev="$2"; shift 2 ;;
    --driver) driver=$(realpath "$2"); shift 2 ;;
    --calls) calls="$2"; shift 2 ;;
    --events) events="$2"; shift 2 ;;
    *) echo "usage: $0 [--rev REV | --driver PATH] [--calls N1,N2] [--events N1,N2]" >&2; exit 2 ;;
  esac
done

bash scripts/ensure-deps.sh callgrind

if [ -z "$driver" ]; then
  src=.
  build=build/bench
  if [ -n "$rev" ]; then
    name=$(git rev-parse --short "$rev")
    src=build/callgrind-$name/src
    build=build/callgrind-$name/build
    if [ ! -d "$src" ]; then
      mkdir -p "$src"
      git archive "$rev" | tar -x -C "$src"
      if [ ! -f "$src/bench/exchange_count.cmake" ]; then
        printf '\ninclude(exchange_count.cmake)\n' >> "$src/bench/CMakeLists.txt"
      fi
    fi
    # The same driver measures every revision.
    cp bench/exchange_count.cc bench/exchange_count.cmake "$src/bench/"
  fi
  launcher=()
  command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOR_BUILD_TESTS=OFF "${launcher[@]}" \
    -DQUOR_BUILD_BENCH=ON > /dev/null
  ninja -C "$build" -j2 quor_exchange_count
  driver=$(realpath "$build/bench/quor_exchange_count")
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Total instructions of the measuring process (proxy) and of the stub process of one run.
totals() {  # pattern count -> "proxy stub"
  local dir="$out/$1-$2"
  mkdir -p "$dir"
  valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$dir/cg.%p" \
    "$driver" "$1" "$2" 2> "$dir/valgrind.log" || {
    echo "the $1 run with $2 exchanges failed:" >&2
    tail -20 "$dir/valgrind.log" >&2
    exit 1
  }
  awk '/^cmd:/ { side = ($0 ~ /--stub/) ? "stub" : "proxy" }
       /^summary:/ { sum[side] += $2 }
       END { print sum["proxy"] + 0, sum["stub"] + 0 }' "$dir"/cg.*
}

printf '%-8s %-6s %16s   (callgrind, instructions per exchange)\n' pattern side instructions
for pattern in call event; do
  counts=$calls
  [ "$pattern" = event ] && counts=$events
  n1=${counts%,*}
  n2=${counts#*,}
  first=$(totals "$pattern" "$n1")
  second=$(totals "$pattern" "$n2")
  read -r p1 s1 <<< "$first"
  read -r p2 s2 <<< "$second"
  printf '%-8s %-6s %16.0f\n' "$pattern" proxy "$(( (p2 - p1) / (n2 - n1) ))"
  printf '%-8s %-6s %16.0f\n' "$pattern" stub "$(( (s2 - s1) / (n2 - n1) ))"
done
