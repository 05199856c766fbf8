#!/usr/bin/env bash
# The dissector against a capture of the sample demo (all eight patterns, greetings, heartbeats,
# acknowledgements, datagrams, multicast, name announcements) and against hand-made malformed
# messages:
#   wireshark_capture_test.sh QUOR36_TEST DISSECTOR CONSTANTS_PROGRAM
# Its constants must be those of the library's headers; every message must decode, with a
# known type, no byte of the streams left over, and nothing malformed; each malformed message
# must be flagged as such without a Lua error. Runs in a network namespace of its own with only
# loopback, where it captures; exits 77 (skipped) when tshark, tcpdump or text2pcap is missing.
set -euo pipefail

demo=$1
lua=$2
constants=$3

if [ "${QUOR_CAPTURE_NETNS:-}" != 1 ]; then
    "$constants" --check "$lua"
    for tool in tshark tcpdump text2pcap; do
        command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/ensure-deps.sh)"; exit 77; }
    done
    # Root gets a plain network namespace; anyone else one inside a user namespace.
    if unshare --net true 2>/dev/null; then
        exec env QUOR_CAPTURE_NETNS=1 unshare --net -- "$0" "$@"
    fi
    exec env QUOR_CAPTURE_NETNS=1 unshare --net --map-root-user -- "$0" "$@"
fi

# Loopback carries the demo's limited broadcast and its multicast, as in the demo's own namespace.
ip link set lo up
ip link set lo multicast on
ip route add broadcast 255.255.255.255 dev lo table local
ip route add 224.0.0.0/4 dev lo

work=$(mktemp -d)
capture_pid=
cleanup() {
    if [ -n "$capture_pid" ]; then kill "$capture_pid" 2>/dev/null || true; fi
    if [ -n "${QUOR_CAPTURE_KEEP:-}" ]; then cp -r "$work" "$QUOR_CAPTURE_KEEP"; fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $1"
    exit 1
}

tcpdump -i lo -U -s 0 -w "$work/demo.pcap" 2>"$work/tcpdump.log" &
capture_pid=$!
for _ in $(seq 100); do
    grep -q "listening on" "$work/tcpdump.log" && break
    sleep 0.1
done
grep -q "listening on" "$work/tcpdump.log" || fail "tcpdump did not start: $(cat "$work/tcpdump.log")"

# The namespace is this script's own: the demo's "real network" is its loopback.
timeout 170 "$demo" demo --real-network >"$work/demo.log" 2>&1 || fail "the demo failed: $(tail -20 "$work/demo.log")"
sleep 0.5
kill -INT "$capture_pid"
wait "$capture_pid" || true
capture_pid=

decode() {
    tshark -2 -n -r "$1" -X "lua_script:$lua" "${@:2}" 2>"$work/tshark.err"
    if grep -qi "lua" "$work/tshark.err"; then fail "tshark: $(cat "$work/tshark.err")"; fi
}

# Nothing malformed, no Lua error, no unknown type.
bad=$(decode "$work/demo.pcap" -Y '_ws.malformed || quor36.malformed || _ws.expert.message contains "Lua" || quor36.type_name == "unknown"' | wc -l)
[ "$bad" -eq 0 ] || fail "$bad frames malformed: $(decode "$work/demo.pcap" -Y '_ws.malformed || quor36.malformed' -V | head -80)"

# Every frame that carries bytes is decoded, except the first segments of a longer message.
undecoded=$(decode "$work/demo.pcap" -Y '((tcp.len > 0 && !tcp.reassembled_in) || udp) && !quor36' | wc -l)
[ "$undecoded" -eq 0 ] || fail "$undecoded frames not decoded: $(decode "$work/demo.pcap" -Y '((tcp.len > 0 && !tcp.reassembled_in) || udp) && !quor36' | head)"

# The greetings and messages account for every byte of the streams and of the datagrams.
read -r stream_bytes decoded_bytes < <(decode "$work/demo.pcap" -Y 'tcp.len > 0' -T fields -e tcp.len -e quor36.length |
    awk -F'\t' '{ s += $1; n = split($2, v, ","); for (i = 1; i <= n; i++) d += v[i] } END { print s + 0, d + 0 }')
[ "$stream_bytes" -gt 0 ] || fail "no TCP payload captured"
[ "$stream_bytes" -eq "$decoded_bytes" ] || fail "TCP payload $stream_bytes bytes, decoded $decoded_bytes"
read -r datagram_bytes decoded_datagrams < <(decode "$work/demo.pcap" -Y 'udp' -T fields -e udp.length -e quor36.length |
    awk -F'\t' '{ s += $1 - 8; d += $2 } END { print s + 0, d + 0 }')
[ "$datagram_bytes" -eq "$decoded_datagrams" ] || fail "UDP payload $datagram_bytes bytes, decoded $decoded_datagrams"

# Every kind of message the demo exchanges is there, under its name.
decode "$work/demo.pcap" -Y quor36 -T fields -e quor36.type_name | tr ',' '\n' | sort -u >"$work/seen"
[ "$(decode "$work/demo.pcap" -Y 'quor36.names.name && quor36.names.port' | wc -l)" -gt 0 ] ||
    fail "no name announcement decoded"
[ "$(decode "$work/demo.pcap" -Y 'quor36.greeting.id && quor36.greeting.receiver_port' | wc -l)" -gt 0 ] ||
    fail "no greeting decoded"
for type in null ctrl_datagram datagram \
    call call_return call_return_ack delegate_call delegate_call_return delegate_call_return_ack \
    signal signal_return signal_return_ack delegate_signal delegate_signal_return delegate_signal_return_ack \
    callback callback_return callback_return_ack delegate_callback delegate_callback_return \
    signalback signalback_return signalback_return_ack delegate_signalback delegate_signalback_return \
    event_connect event_confirm event event_shutdown delegate_event_connect delegate_event_confirm \
    command_connect command_confirm command_tcp command_shutdown \
    information_tcp_connect information_tcp_confirm information_tcp information_tcp_shutdown \
    information_udp_connect information_udp_confirm information_udp information_udp_shutdown; do
    grep -qx "$type" "$work/seen" || fail "no $type decoded; seen: $(tr '\n' ' ' <"$work/seen")"
done

# Hand-made messages on the name port, each wrong in one way: each is flagged, none breaks the
# dissector; and a well-formed announcement and request, which are not. Header: version, type,
# gate port, limit, elapsed, code, number, error, size.
header() { # type code size
    printf '02 %02x 00 00 00 00 00 00 %02x %02x 00 00 00 00 00 00 %02x %02x %02x %02x' "$1" $(($2 % 256)) $(($2 / 256)) \
        $(($3 % 256)) $((($3 / 256) % 256)) $((($3 / 65536) % 256)) $(($3 / 16777216))
}
cases=(
    "02 03 00"                                          # shorter than a header
    "$(header 3 1 9) 01 00 0b 00 00 00 00 00"           # header says 9 payload bytes, 8 follow
    "$(header 3 1 8) 01 00 0b 00 00 00 00 00"           # one record announced, none inside the payload
    "$(header 3 1 8) 01 00 02 00 00 00 00 00"           # records too small for a name
    "$(header 3 1 19) 01 00 0b 00 00 00 00 00 00 00 00 00 00 00 00 00 39 26 41" # a name without its zero
    "$(header 3 2 3) 61 62 63"                          # a requested name without its zero
    "$(header 200 0 0)"                                 # a type no one sends
)
good=(
    "$(header 3 1 21) 01 00 0d 00 00 00 00 00 00 00 00 00 00 00 00 00 39 26 61 62 00" # "ab" at port 9785
    "$(header 3 2 3) 61 62 00"                                                        # a request for "ab"
)
: >"$work/bad.txt"
for c in "${cases[@]}" "${good[@]}"; do
    printf '0000 %s\n\n' "$c" >>"$work/bad.txt"
done
text2pcap -q -u 9845,9845 "$work/bad.txt" "$work/bad.pcap" >/dev/null 2>&1
frames=$(decode "$work/bad.pcap" | wc -l)
[ "$frames" -eq $((${#cases[@]} + ${#good[@]})) ] || fail "text2pcap made $frames frames"
flagged=$(decode "$work/bad.pcap" -Y 'quor36.malformed' -T fields -e frame.number | wc -l)
[ "$flagged" -eq ${#cases[@]} ] || fail "$flagged of ${#cases[@]} malformed messages flagged: $(decode "$work/bad.pcap" -V | grep -i -e '^Frame' -e malformed -e 'Lua')"

[ "$(decode "$work/bad.pcap" -Y 'quor36.names.name == "ab" && quor36.names.port == 9785' | wc -l)" -eq 1 ] ||
    fail "the well-formed announcement is not decoded: $(decode "$work/bad.pcap" -V -Y 'quor36.naming == 1' | tail -30)"
[ "$(decode "$work/bad.pcap" -Y 'quor36.names.requested == "ab"' | wc -l)" -eq 1 ] ||
    fail "the well-formed request is not decoded"

echo "dissector: $(decode "$work/demo.pcap" -Y quor36 | wc -l) frames decoded, $stream_bytes stream bytes accounted for; $flagged malformed messages flagged"
