#!/usr/bin/env bash
# Faults on the LAN link of one host of the multi-host harness (scripts/netns-harness.sh). Runs
# inside a host's namespace (a harness step, or a test program that a step started there) and
# acts on that host's eth0 alone; it refuses to run anywhere else, so it can never touch the
# machine's own interfaces or firewall.
#
#   netns-faults.sh drop PERCENT   drop PERCENT % of the packets in and out of eth0 at random
#   netns-faults.sh slow RATE      shape what leaves eth0 to RATE (a tc rate: 1mbit)
#   netns-faults.sh cut            take eth0 down
#   netns-faults.sh heal           undo all of the above
#
# The kernels here have no netem: loss is an nftables rule (numgen random), bandwidth a token
# bucket (tc tbf).
set -u
readonly table=quor_faults dev=eth0

[[ -n "${QUOR_HARNESS_DIR:-}" ]] || { echo "netns-faults: not inside a harness host" >&2; exit 64; }
ip -4 addr show dev "$dev" 2> /dev/null | grep -q 'inet 10\.99\.0\.' ||
    { echo "netns-faults: $dev is not a harness host's link" >&2; exit 64; }

case "${1:-}" in
drop)
    percent=${2:?usage: netns-faults.sh drop PERCENT}
    [[ $percent =~ ^[0-9]+$ ]] && ((percent <= 100)) || { echo "netns-faults: bad percent $percent" >&2; exit 64; }
    nft delete table inet "$table" 2> /dev/null
    nft -f - << RULES
table inet $table {
    chain in { type filter hook input priority 0; iifname "$dev" numgen random mod 100 < $percent drop; }
    chain out { type filter hook output priority 0; oifname "$dev" numgen random mod 100 < $percent drop; }
}
RULES
    ;;
slow)
    rate=${2:?usage: netns-faults.sh slow RATE}
    tc qdisc replace dev "$dev" root tbf rate "$rate" burst 32kbit latency 400ms
    ;;
cut)
    ip link set "$dev" down
    ;;
heal)
    nft delete table inet "$table" 2> /dev/null
    tc qdisc del dev "$dev" root 2> /dev/null
    ip link set "$dev" up
    ;;
*)
    echo "usage: netns-faults.sh drop PERCENT | slow RATE | cut | heal" >&2
    exit 64
    ;;
esac
