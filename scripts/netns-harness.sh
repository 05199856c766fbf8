#!/usr/bin/env bash
# Multi-host test harness: three hosts on one LAN, each a network namespace, joined by veth pairs
# to a bridge that lives in a fourth namespace. Host N has eth0 = 10.99.0.N/24 (broadcast
# 10.99.0.255) and loopback; nothing else.
#
#   netns-harness.sh [--timeout SECONDS] [--two-lans] N:COMMAND...
#
# --two-lans: two LANs on two bridges instead, with host 1 on both (a multi-homed host; it does
# not forward between them): host 1 has eth0 = 10.99.1.1/24 and eth1 = 10.99.2.1/24, host 2
# eth0 = 10.99.1.2/24 (first LAN only), host 3 eth0 = 10.99.2.3/24 (second LAN only).
#
# Every COMMAND runs at once, through bash, inside host N (1 to 3), with QUOR_TEST_NETNS_READY=1
# (test programs stay in the namespace they were put in) and QUOR_HARNESS_DIR set to a scratch
# folder shared by all of them (for stamps and hand-overs). Several commands may run on one host.
# Output lines are prefixed with [hN]. The result is 0 when every command ends with 0, 1 when
# one fails or the time runs out (then the rest are stopped), 77 when the hosts cannot be made
# here (not root, no iproute2, no namespaces): a skip, never a pass.
#
# The whole harness runs in a private network and mount namespace of its own, with a tmpfs over
# /run/netns: the hosts never appear in the machine's namespace list, and no packet can reach the
# machine's interfaces. Everything is removed on exit, on failure and on interruption.
set -u

readonly SKIP=77
skip() {
    echo "SKIP: netns-harness: $*" >&2
    exit "$SKIP"
}

if [[ "${QUOR_HARNESS_INNER:-}" != 1 ]]; then
    [[ $(id -u) == 0 ]] || skip "needs root to create network namespaces"
    command -v ip > /dev/null || skip "iproute2 (ip) is not installed"
    command -v unshare > /dev/null || skip "unshare (util-linux) is not installed"
    mkdir -p /run/netns 2> /dev/null || skip "cannot create /run/netns"
    unshare --net --mount --propagation private true 2> /dev/null ||
        skip "cannot create a private network and mount namespace"
    QUOR_HARNESS_INNER=1 exec unshare --net --mount --propagation private -- bash "$0" "$@"
fi

# From here on: inside the harness's own namespaces.
timeout=60
two_lans=0
while [[ "${1:-}" == --* ]]; do
    case "$1" in
    --timeout)
        timeout=$2
        shift 2
        ;;
    --two-lans)
        two_lans=1
        shift
        ;;
    *)
        echo "netns-harness: unknown option $1" >&2
        exit 64
        ;;
    esac
done
[[ $# -gt 0 ]] || {
    echo "usage: $0 [--timeout SECONDS] [--two-lans] N:COMMAND..." >&2
    exit 64
}

readonly hosts=(1 2 3)
readonly bridge_ns=quor-bridge
scratch=""
pids=()

cleanup() {
    trap - EXIT INT TERM
    local pid
    for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2> /dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null; done
    for h in "${hosts[@]}"; do ip netns del "quor-h$h" 2> /dev/null; done
    ip netns del "$bridge_ns" 2> /dev/null
    [[ -n "$scratch" ]] && rm -rf "$scratch"
    umount /run/netns 2> /dev/null
}
trap cleanup EXIT
trap 'echo "netns-harness: interrupted" >&2; exit 130' INT TERM

mount -t tmpfs -o size=1m,mode=755 quor-netns /run/netns || skip "cannot mount a tmpfs over /run/netns"

make_lan() {
    ip netns add "$bridge_ns" &&
        ip -n "$bridge_ns" link add br0 type bridge &&
        ip -n "$bridge_ns" link set br0 up || return 1
    local h
    for h in "${hosts[@]}"; do
        ip netns add "quor-h$h" &&
            ip -n "$bridge_ns" link add "port$h" type veth peer name eth0 netns "quor-h$h" &&
            ip -n "$bridge_ns" link set "port$h" master br0 up &&
            ip -n "quor-h$h" link set lo up &&
            ip -n "quor-h$h" addr add "10.99.0.$h/24" brd + dev eth0 &&
            ip -n "quor-h$h" link set eth0 up || return 1
    done
}
# One host's leg on a bridge: _bridge, the port's name there, the host, its interface, address.
add_leg() {
    local bridge=$1 port=$2 h=$3 dev=$4 addr=$5
    ip -n "$bridge_ns" link add "$port" type veth peer name "$dev" netns "quor-h$h" &&
        ip -n "$bridge_ns" link set "$port" master "$bridge" up &&
        ip -n "quor-h$h" addr add "$addr/24" brd + dev "$dev" &&
        ip -n "quor-h$h" link set "$dev" up
}

make_two_lans() {
    ip netns add "$bridge_ns" || return 1
    local br h
    for br in br1 br2; do
        ip -n "$bridge_ns" link add "$br" type bridge && ip -n "$bridge_ns" link set "$br" up || return 1
    done
    for h in "${hosts[@]}"; do
        ip netns add "quor-h$h" && ip -n "quor-h$h" link set lo up || return 1
    done
    add_leg br1 port1a 1 eth0 10.99.1.1 && add_leg br2 port1b 1 eth1 10.99.2.1 &&
        add_leg br1 port2 2 eth0 10.99.1.2 && add_leg br2 port3 3 eth0 10.99.2.3
}
if ((two_lans)); then
    make_two_lans || skip "cannot create the hosts' namespaces, veth pairs or bridges"
    peers=(10.99.1.2 10.99.2.3)
else
    make_lan || skip "cannot create the hosts' namespaces, veth pairs or bridge"
    peers=(10.99.0.2 10.99.0.3)
fi

# Wait until every host reaches the others (the bridge learns addresses; DAD is not involved
# for IPv4, but the links need a moment to come up).
lan_ready() {
    local peer deadline=$((SECONDS + 10))
    for peer in "${peers[@]}"; do
        until ip netns exec quor-h1 ping -c1 -W1 "$peer" > /dev/null 2>&1; do
            ((SECONDS < deadline)) || return 1
            sleep 0.2
        done
    done
}
if command -v ping > /dev/null; then
    lan_ready || {
        echo "netns-harness: the hosts cannot reach each other" >&2
        exit 1
    }
else
    sleep 1
fi

scratch=$(mktemp -d /tmp/quor-harness.XXXXXX)
export QUOR_HARNESS_DIR="$scratch" QUOR_TEST_NETNS_READY=1

for step in "$@"; do
    host=${step%%:*}
    command=${step#*:}
    [[ " ${hosts[*]} " == *" $host "* && "$step" == *:* ]] || {
        echo "netns-harness: bad step '$step' (want N:COMMAND with N in ${hosts[*]})" >&2
        exit 64
    }
    echo "[h$host] \$ $command"
    setsid ip netns exec "quor-h$host" bash -c "$command" > >(sed -u "s/^/[h$host] /") 2>&1 &
    pids+=($!)
done

# Every step must end, with 0, before the time runs out.
deadline=$((SECONDS + timeout))
status=0
remaining=("${pids[@]}")
while ((${#remaining[@]} > 0)); do
    still=()
    for pid in "${remaining[@]}"; do
        if kill -0 "$pid" 2> /dev/null; then
            still+=("$pid")
        else
            wait "$pid" || status=1
        fi
    done
    remaining=("${still[@]}")
    ((${#remaining[@]} == 0)) && break
    if ((SECONDS >= deadline)); then
        echo "netns-harness: timed out after ${timeout} s" >&2
        status=1
        break
    fi
    sleep 0.2
done
sleep 0.2  # let the output filters flush
[[ $status == 0 ]] && echo "netns-harness: all steps passed" || echo "netns-harness: FAILED" >&2
exit "$status"
