#!/usr/bin/env bash
# One run of every benchmark goal, pinned and unpinned, taking turns, and a Markdown table of the
# goals at the end. Started by `bash scripts/bench.sh` (which builds the programs first):
#
#   bash scripts/bench-all.sh <folder of the built benchmarks> [--calls N] [--events N]
#                             [--information N] [--repeat R]
#
# Each program isolates itself in a private loopback-only network namespace (its children and
# its ZeroMQ sockets with it) and runs the library at log level none. Each is bounded in time by
# `timeout`; a program that fails or overruns leaves its figures out of the table ("-") and the
# run goes on.
set -uo pipefail

bin=${1:?usage: $0 <folder of the built benchmarks> [--calls N] [--events N] [--information N] [--repeat R]}
shift
calls=20000 events=200000 information=50000 repeat=3
while [ $# -gt 0 ]; do
  case "$1" in
    --calls) calls=${2:?}; shift 2 ;;
    --events) events=${2:?}; shift 2 ;;
    --information) information=${2:?}; shift 2 ;;
    --repeat) repeat=${2:?}; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
for n in "$calls" "$events" "$information" "$repeat"; do
  [[ "$n" =~ ^[1-9][0-9]{0,8}$ ]] || { echo "counts are whole numbers from 1" >&2; exit 2; }
done
if ! taskset -c 0 true; then
  echo "cannot pin to CPU 0 (taskset -c 0)" >&2
  exit 2
fi

out=build/bench/one-run/$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$out"
exec > >(tee "$out/output.txt") 2>&1
tee_pid=$!
# Lets tee write the last lines before the script ends.
trap 'exec >&- 2>&-; wait "$tee_pid"' EXIT
started=$(date +%s)
echo "one run of every goal: $(git rev-parse --short HEAD 2>/dev/null || echo '?')$(git diff --quiet HEAD 2>/dev/null || echo ' (modified)'), $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs"
echo "counts: --calls $calls --events $events --information $information --repeat $repeat; output and figures in $out"

export QUOR_LOG=none
failures=()

# run <placement> <name> <seconds allowed> <program> [arguments]: the figures go to
# $out/<placement>-<name>.txt.
run() {
  local placement=$1 name=$2 limit=$3
  shift 3
  local pin=()
  [ "$placement" = pinned ] && pin=(taskset -c 0)
  echo
  echo "=== $name, $placement ($(date -u +%H:%M:%S))"
  : > "$out/$placement-$name.txt"
  "${pin[@]}" timeout --kill-after=10 "$limit" "$@" --figures "$out/$placement-$name.txt"
  local status=$?
  # The information benchmark ends with 1 when multicast lost messages; its loss is a figure.
  if [ $status -ne 0 ] && ! { [ "$name" = information ] && [ $status -eq 1 ]; }; then
    failures+=("$name $placement: exit status $status")
  fi
}

for placement in pinned unpinned; do
  run "$placement" calls 300 "$bin/quor_call_bench" --count "$calls"
done
for placement in pinned unpinned; do
  run "$placement" events 600 "$bin/quor_event_bench" --count "$events" --repeat "$repeat" \
    --payload 64,4096 --proxies 1,8 --children 8
done
for placement in pinned unpinned; do
  run "$placement" information 300 "$bin/quor_event_bench" --only info-mcast,udp-mcast --count "$information" \
    --repeat "$repeat" --payload 64 --proxies 4 --children 4
done

# field <placement> <name> <key> <column>: a figure written by a program, empty when missing.
field() {
  awk -v key="$3" -v col="$4" '$1 == key { print $col; exit }' "$out/$1-$2.txt" 2>/dev/null
}

echo
echo "## One run of every goal"
echo
echo "| goal | placement | Quor36 | comparator | ratio | goal | met |"
echo "|---|---|---|---|---|---|---|"
commas() {
  awk -v n="$1" 'BEGIN { if (n == "") exit; s = sprintf("%.0f", n); out = ""
    while (length(s) > 3) { out = "," substr(s, length(s) - 2) out; s = substr(s, 1, length(s) - 3) }
    print s out }'
}

# row <goal> <placement> <figure> <comparator> <unit> <le|lt|ge> <bound> [note on figure] [faulty]
row() {
  local goal=$1 placement=$2 figure=$3 comparator=$4 unit=$5 test=$6 bound=$7 note=${8:-} faulty=${9:-0}
  local ratio=- met="not measured" comparator_text
  if [ -n "$figure" ] && [ -n "$comparator" ] && awk -v c="$comparator" 'BEGIN { exit !(c > 0) }'; then
    ratio=$(awk -v f="$figure" -v c="$comparator" 'BEGIN { printf "%.2f", f / c }')
    if awk -v r="$ratio" -v b="$bound" -v t="$test" \
         'BEGIN { exit !((t == "le" && r <= b) || (t == "lt" && r < b) || (t == "ge" && r >= b)) }'; then
      met=met
    else
      met="not met"
    fi
    [ "$faulty" = 1 ] && met="unknown (a run lost or reordered)"
  fi
  # Rates with thousands separators, like the tables of BENCHMARKS.md.
  if [ "$unit" = /s ]; then
    figure=$(commas "$figure")
    comparator_text=$(commas "$comparator")
  else
    comparator_text=$comparator
  fi
  local sign
  case "$test" in le) sign="≤" ;; lt) sign="<" ;; ge) sign="≥" ;; esac
  printf '| %s | %s | %s%s | %s | %s | %s %s | %s |\n' "$goal" "$placement" "${figure:--}${figure:+ $unit}" \
    "$note" "${comparator_text:--}${comparator_text:+ $unit}" "$ratio" "$sign" "$bound" "$met"
}

# Round trips: median (column 2) or p99 (column 3), in microseconds.
rt() { field "$1" calls "$2" "$3"; }
row "call 64 B median / raw ping-pong" pinned "$(rt pinned call-64 2)" "$(rt pinned raw-64 2)" µs le 2
row "signal 64 B median / raw ping-pong" pinned "$(rt pinned signal-64 2)" "$(rt pinned raw-64 2)" µs le 2
row "call 4 KiB median / raw ping-pong" pinned "$(rt pinned call-4096 2)" "$(rt pinned raw-4096 2)" µs le 2
row "call 64 B median / ZeroMQ REQ/REP" pinned "$(rt pinned call-64 2)" "$(rt pinned zmq-64 2)" µs lt 1
row "call 64 B median / ZeroMQ REQ/REP" unpinned "$(rt unpinned call-64 2)" "$(rt unpinned zmq-64 2)" µs lt 1
row "call 64 B p99 / raw ping-pong p99" unpinned "$(rt unpinned call-64 3)" "$(rt unpinned raw-64 3)" µs le 2
for placement in pinned unpinned; do
  row "8 threads: calls/s / 8 raw pairs" "$placement" "$(field "$placement" calls calls-8 2)" \
    "$(field "$placement" calls raw-pairs-8 2)" /s ge 0.8
done
for payload in 64 4096; do
  for proxies in 1 8; do
    for placement in pinned unpinned; do
      key=$payload-$proxies
      faulty=0
      for transport in quor zmq; do
        [ "$(field "$placement" events "$transport-$key" 3)" = 1 ] && faulty=1
      done
      row "events $payload B to $proxies $([ "$proxies" = 1 ] && echo proxy || echo proxies), per proxy / ZeroMQ PUB/SUB per subscriber" "$placement" \
        "$(field "$placement" events "quor-$key" 2)" "$(field "$placement" events "zmq-$key" 2)" /s ge 1 "" "$faulty"
    done
  done
done
for placement in pinned unpinned; do
  loss=$(field "$placement" information info-mcast-64-4 4)
  raw_loss=$(field "$placement" information udp-mcast-64-4 4)
  row "information 64 B by multicast to 4 proxies / raw source-specific multicast" "$placement" \
    "$(field "$placement" information info-mcast-64-4 2)" "$(field "$placement" information udp-mcast-64-4 2)" \
    /s ge 0.8 " (lost ${loss:--}%, raw ${raw_loss:--}%)"
done
echo
echo "Rates: the median of $repeat runs; events and information in messages per second to each proxy."
echo "Whole run: $(( $(date +%s) - started )) s."
if [ ${#failures[@]} -gt 0 ]; then
  printf 'failed: %s\n' "${failures[@]}"
  exit 1
fi
