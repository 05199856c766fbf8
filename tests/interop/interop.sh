#!/usr/bin/env bash
# Pairs two interop_peer programs over loopback in one private network namespace: a stub in one
# process and a proxy in another exchange every pattern, each checking every byte it receives.
#   interop.sh WINDOWS_EXE [LINUX_PEER]   a stub under Wine with a Linux proxy, then the reverse;
#                                         only inside the namespace of scripts/windows-probe.sh,
#                                         whose wineserver runs there
#   interop.sh - LINUX_PEER               two Linux processes, in a namespace made here (root)
# The Linux peer defaults to QUOR_LINUX_INTEROP_PEER, else build/test or build/dev of this tree.
# Every wait is bounded; exits 0 when every pairing passed, 77 (skipped) when it cannot run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
windows=$1
linux=${2:-${QUOR_LINUX_INTEROP_PEER:-}}
for candidate in "$root/build/test" "$root/build/dev"; do
  if [ -z "$linux" ] && [ -x "$candidate/tests/interop/interop_peer" ]; then
    linux=$candidate/tests/interop/interop_peer
  fi
done
if [ -z "$linux" ] || [ ! -x "$linux" ]; then
  echo "interop: no Linux interop_peer (build it in build/test or build/dev, or name it in QUOR_LINUX_INTEROP_PEER); skipped" >&2
  exit 77
fi

if [ "$windows" = - ] && [ -z "${QUOR_INTEROP_NETNS:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare -n true 2> /dev/null; then
    echo "interop: needs root and network namespaces (unshare -n); skipped" >&2
    exit 77
  fi
  # Loopback as scripts/windows-probe.sh makes it: up, multicast, the multicast range and the
  # limited broadcast routed on lo.
  exec unshare -n bash -c 'set -e; ip link set lo up; ip link set lo multicast on
    ip route add broadcast 255.255.255.255 dev lo table local src 127.0.0.1 scope link
    ip route add 224.0.0.0/4 dev lo; QUOR_INTEROP_NETNS=1 exec bash "$@"' interop "$0" "$@"
fi

# The Linux peer stays in the namespace it is given, so that namespace must be a private one:
# the one made above, or the one whose wineserver scripts/windows-probe.sh started.
if [ -z "${QUOR_INTEROP_NETNS:-}" ] && [ "${QUOR_WINE_NETNS:-}" != "$(readlink /proc/self/ns/net)" ]; then
  echo "interop: refusing to run outside the private network namespace of scripts/windows-probe.sh" >&2
  exit 2
fi
if ip -o -4 addr show | grep -v ' lo ' | grep -q inet; then
  echo "interop: refusing to run: an interface other than lo has an address here" >&2
  exit 2
fi
export QUOR_TEST_NETNS_READY=1
linux_side=("$linux")
windows_side=(bash "$root/scripts/wine-exec.sh" "$windows")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run_pair NAME STUB_COMMAND... -- PROXY_COMMAND...
run_pair() {
  local name=$1 start=$SECONDS stub_cmd=() proxy_cmd=()
  shift
  while [ "$1" != -- ]; do stub_cmd+=("$1"); shift; done
  shift
  proxy_cmd=("$@")
  local port_file=$work/$name.port
  timeout 150 "${stub_cmd[@]}" stub "$port_file" > "$work/$name.stub.log" 2>&1 &
  local stub=$!
  for _ in $(seq 600); do [ -s "$port_file" ] && break; sleep 0.1; done
  local status=0
  if [ ! -s "$port_file" ]; then
    echo "interop $name: the stub wrote no port within 60 s" >&2
    status=1
  else
    timeout 150 "${proxy_cmd[@]}" proxy "$(cat "$port_file")" > "$work/$name.proxy.log" 2>&1 || status=$?
  fi
  wait "$stub" || status=$?
  echo "interop $name: $([ $status = 0 ] && echo passed || echo "FAILED ($status)") in $((SECONDS - start)) s"
  if [ $status != 0 ]; then
    sed "s/^/  stub:  /" "$work/$name.stub.log"
    [ -e "$work/$name.proxy.log" ] && sed "s/^/  proxy: /" "$work/$name.proxy.log"
  else
    grep -h "checked\|intact" "$work/$name.stub.log" "$work/$name.proxy.log" | sed "s/^/  /"
  fi
  return $status
}

status=0
if [ "$windows" = - ]; then
  run_pair linux-stub-linux-proxy "${linux_side[@]}" -- "${linux_side[@]}" || status=1
else
  run_pair windows-stub-linux-proxy "${windows_side[@]}" -- "${linux_side[@]}" || status=1
  run_pair linux-stub-windows-proxy "${linux_side[@]}" -- "${windows_side[@]}" || status=1
fi
exit $status
