#!/usr/bin/env bash
# Builds the benchmarks in Release and runs every goal in one go, or one benchmark:
#
#   bash scripts/bench.sh [all] [--calls N] [--events N] [--information N] [--repeat R]
#   bash scripts/bench.sh event|call|command|information [arguments for the program]
#
# all (the default) runs, taking turns, the call benchmark (raw TCP ping-pong, calls and
# signals of 64 B and 4 KiB, ZeroMQ REQ/REP, 8 caller threads against 8 raw pairs), events to 1
# and 8 proxies against ZeroMQ PUB/SUB, and information by multicast to 4 proxies against raw
# source-specific multicast, each once pinned to CPU 0 (taskset -c 0 on the whole program and
# its children) and once unpinned; then prints a Markdown table of the goals with their ratios.
# --calls: round trips per exchange and payload (default 20000); --events and --information:
# messages per run (200000, 50000); --repeat: runs per event and information configuration,
# the median counts (3). Every program is bounded in time; the output and the figures stay in
# build/bench/one-run/<date>/.
#
# The event and call benchmarks compare against ZeroMQ, which needs ZeroMQ's development files
# (Debian: apt-get install libzmq3-dev). Installed here when missing and run as root; without
# them the event benchmark runs without its comparator. Only the benchmark links ZeroMQ: it is
# no dependency of the library.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/ensure-deps.sh
if ! dpkg-query -W -f='${Status}' libzmq3-dev 2>/dev/null | grep -q "install ok installed"; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing libzmq3-dev (the event benchmark's comparator)"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends libzmq3-dev
  else
    echo "warning: libzmq3-dev is missing (apt-get install libzmq3-dev as root);" \
         "the event benchmark runs without ZeroMQ" >&2
  fi
fi

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOR_BUILD_TESTS=OFF -DQUOR_BUILD_BENCH=ON
ninja -C build/bench -j2 quor_event_bench quor_call_bench quor_command_bench

which=${1:-all}
shift || true
case "$which" in
  all) exec bash scripts/bench-all.sh build/bench/bench "$@" ;;
  event) exec build/bench/bench/quor_event_bench "$@" ;;
  call) exec build/bench/bench/quor_call_bench "$@" ;;
  command) exec build/bench/bench/quor_command_bench "$@" ;;
  # Information by multicast and over TCP to 1 and 4 proxies, one per process, beside raw
  # source-specific multicast.
  information) exec build/bench/bench/quor_event_bench --only info-tcp,info-mcast,udp-mcast \
    --proxies 1,4 --children 4 --payload 64,4096 --count 50000 "$@" ;;
  *) echo "usage: $0 [all|event|call|command|information] [arguments]" >&2; exit 2 ;;
esac
