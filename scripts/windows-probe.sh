#!/usr/bin/env bash
# Builds the Windows targets with MinGW-w64 (cmake/mingw-w64-x86_64.cmake) in build/windows and
# runs them under Wine inside a private network namespace with only loopback: the tests of the
# portable parts and the socket probes (tests/windows/probe), the probe that talks to a Linux
# program on the same loopback, then the adapters probe once more with an address of its own on a
# veth pair whose both ends stay in the namespace. Prints the
# probes' verdicts and the time of each stage. Needs root (the namespace, and the packages when
# missing); exits 77, which CTest and CI read as skipped, where namespaces cannot be made.
#   scripts/windows-probe.sh                 install what is missing, build, run
#   QUOR_FRESH_PREFIX=1 scripts/windows-probe.sh   create the Wine prefix anew (to time it)
#   QUOR_WINDOWS_BUILD=DIR                   the build folder (default build/windows)
#   QUOR_NO_BUILD=1                          run what DIR holds, without configuring or building
#   QUOR_NO_PROBES=1                         run the test programs only
#   QUOR_BENCH=PROGRAM                       instead of tests and probes, run the one-process
#                                            benchmark of a Linux build (PROGRAM, its quor_pair_bench)
#                                            and DIR's bench/quor_pair_bench.exe under Wine, in
#                                            turn, twice each (QUOR_BENCH_ARGS go to both)
# Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUOR_WINDOWS_BUILD:-$root/build/windows}
prefix=$build/wine-prefix
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

stages=()
started=$SECONDS
report_times() {
  echo
  echo "stage times (seconds):"
  if ((${#stages[@]} > 0)); then printf '  %s\n' "${stages[@]}"; fi
  echo "  total: $((SECONDS - started))"
}
trap report_times EXIT
timed() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  stages+=("$name: $((SECONDS - start))")
}

if [ "$(id -u)" -ne 0 ] || ! unshare -n true 2> /dev/null; then
  echo "windows-probe: needs root and network namespaces (unshare -n); skipped" >&2
  exit 77
fi
timed "packages" "$root/scripts/ensure-deps.sh" windows
configure() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} > /dev/null
}
if [ "${QUOR_NO_BUILD:-0}" != 1 ]; then
  timed "configure" configure
  timed "build" cmake --build "$build" -j "$(nproc)"
fi

# Sockets under Wine are made by the wineserver, so the wineserver must start inside the
# namespace: stop one left running for this prefix first.
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
"$wineserver" -k 2> /dev/null || true
if [ "${QUOR_FRESH_PREFIX:-0}" = 1 ]; then rm -rf "$prefix"; fi
prefix_state=$([ -d "$prefix" ] && echo "reused" || echo "created")

# Runs inside the namespace: loopback as the Linux tests have it (up, multicast, the limited
# broadcast and the multicast range routed on lo), the Wine session, the tests, the probes.
inside() {
  set -euo pipefail
  ip link set lo up
  ip link set lo multicast on
  ip route add broadcast 255.255.255.255 dev lo table local src 127.0.0.1 scope link
  ip route add 224.0.0.0/4 dev lo
  QUOR_WINE_NETNS=$(readlink /proc/self/ns/net)
  export QUOR_WINE_NETNS
  trap '"$wineserver" -k 2> /dev/null || true' EXIT
  local start=$SECONDS
  "$wine" wineboot --init > /dev/null 2>&1
  echo "wine session started in $((SECONDS - start)) s (prefix $prefix_state)"
  local status=0
  if [ -n "${QUOR_BENCH:-}" ]; then
    local round
    for round in 1 2; do
      "$QUOR_BENCH" ${QUOR_BENCH_ARGS:-} || status=$?
      "$wine" "$build/bench/quor_pair_bench.exe" ${QUOR_BENCH_ARGS:-} || status=$?
    done
    return $status
  fi
  # The probes run on their own, so that their verdicts show.
  (cd "$build" && ctest --output-on-failure -E '^windows_probe$' "$@") || status=$?
  if [ "${QUOR_NO_PROBES:-0}" = 1 ]; then return $status; fi
  echo
  echo "probes:"
  "$wine" "$build/tests/windows/probe/quor_winprobe.exe" || status=$?
  # A Linux program on the same loopback echoes one TCP connection and one datagram.
  local port_file=$build/linux-peer.port
  rm -f "$port_file"
  python3 - "$port_file" << 'PY' &
import socket, sys, threading
tcp = socket.socket()
tcp.bind(("127.0.0.1", 0))
tcp.listen(1)
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", tcp.getsockname()[1]))
for s in (tcp, udp):
    s.settimeout(30)
def echo_tcp():
    connection, _ = tcp.accept()
    connection.settimeout(30)
    while data := connection.recv(4096):
        connection.sendall(data)
def echo_udp():
    data, sender = udp.recvfrom(65536)
    udp.sendto(data, sender)
threads = [threading.Thread(target=f) for f in (echo_tcp, echo_udp)]
for t in threads:
    t.start()
open(sys.argv[1], "w").write(str(tcp.getsockname()[1]))
for t in threads:
    t.join()
PY
  local peer=$!
  for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.1; done
  "$wine" "$build/tests/windows/probe/quor_winprobe.exe" --linux-peer "$(cat "$port_file")" linux_peer || status=$?
  wait "$peer" || status=$?
  ip link add quorv0 type veth peer name quorv1
  ip addr add 10.99.0.1/24 dev quorv0
  ip link set quorv0 up
  ip link set quorv1 up
  "$wine" "$build/tests/windows/probe/quor_winprobe.exe" --expect-interface 10.99.0.1/24 adapters || status=$?
  ip link del quorv0
  return $status
}
export -f inside
export root build prefix prefix_state wine wineserver QUOR_NO_PROBES QUOR_BENCH QUOR_BENCH_ARGS
timed "wine tests and probes" unshare -n bash -c 'inside "$@"' inside "$@"
