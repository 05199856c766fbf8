// Datagrams to many receivers: the limited broadcast, the multicast sender's options as the
// relay sets them, and a source-specific join with its filter and its drop.
#include "probe.hh"
#include "probes.hh"

namespace quor_probe {

namespace {

// This is the wait for a datagram that is meant to arrive.
constexpr DWORD c_arrive_ms = 2000;
// Nothing should arrive: how long we listen before we believe it.
constexpr DWORD c_silence_ms = 500;
constexpr const char* c_group = "232.1.2.3";

std::string arrival(SOCKET _socket, DWORD _ms, sockaddr_in* _from_ = nullptr) {
    char buffer[64];
    int error = 0;
    // receive_within reports -1 when nothing came within _ms and -2 when error was filled. Any
    // other value is taken as received, a zero-length datagram included. Callers compare the exact
    // texts "received" and "nothing".
    const int n = receive_within(_socket, buffer, sizeof buffer, _ms, _from_, &error);
    if (n == -1) return "nothing";
    if (n == -2) return error_text(static_cast<DWORD>(error));
    return "received";
}

bool send_to(SOCKET _socket, const char* _dotted, uint16_t _port, std::string* _why_) {
    sockaddr_in to = ipv4(_dotted, _port);
    // Success requires that exactly the one byte was reported sent.
    if (::sendto(_socket, "m", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1) return true;
    *_why_ = wsa_failure("sendto");
    return false;
}

}  // namespace

Outcome probe_broadcast() {
    Socket_guard receiver(udp_socket()), sender(udp_socket());
    std::string why;
    // Both sockets are bound to the wildcard address so that a limited broadcast can reach the
    // receiver.
    if (!bind_to(receiver.get(), "0.0.0.0", 0, &why) || !bind_to(sender.get(), "0.0.0.0", 0, &why))
        return fails(why);
    const uint16_t port = local_port(receiver.get());
    std::string without;
    // The first send, without SO_BROADCAST, is only recorded. If it is accepted, the receiver is
    // watched for c_silence_ms. If it is refused, why carries the error into without.
    if (send_to(sender.get(), "255.255.255.255", port, &why)) {
        without = "sent without SO_BROADCAST, receiver: " + arrival(receiver.get(), c_silence_ms);
    } else {
        without = "without SO_BROADCAST " + why;
    }
    if (!set_int_option(sender.get(), SOL_SOCKET, SO_BROADCAST, 1)) return fails(wsa_failure("SO_BROADCAST"));
    if (!send_to(sender.get(), "255.255.255.255", port, &why))
        return fails(without + "; with SO_BROADCAST " + why);
    // from stays zeroed if nothing arrives, so source then prints as 0.0.0.0.
    sockaddr_in from{};
    const std::string with = arrival(receiver.get(), c_arrive_ms, &from);
    char source[16] = "";
    ::inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
    const std::string detail = without + "; with SO_BROADCAST: " + with + " from " + source;
    // No delivery with SO_BROADCAST is a failure. Delivery when the first send was not refused
    // with WSAEACCES only differs.
    if (with != "received") return fails(detail);
    if (without.find("WSAEACCES") == std::string::npos)
        return differs(detail + " (Windows: WSAEACCES without SO_BROADCAST)");
    return works(detail);
}

// The relay sets the multicast TTL and loop as one byte each, as Linux takes them; Windows
// documents a DWORD. Which sizes does the layer take, and does IP_MULTICAST_IF take an address?
Outcome probe_multicast_options() {
    Socket_guard s(udp_socket());
    std::string detail, why;
    if (!bind_to(s.get(), "0.0.0.0", 0, &why)) return fails(why);
    bool all = true;
    // The lambda sets one IPPROTO_IP option with the given size and appends name, size and outcome
    // to detail. all stays true only if every attempt is accepted.
    auto try_option = [&](const char* _name, int _option, const void* _value, int _size) {
        const bool ok =
            ::setsockopt(s.get(), IPPROTO_IP, _option, static_cast<const char*>(_value), _size) == 0;
        detail += std::string(detail.empty() ? "" : ", ") + _name + " (" + std::to_string(_size) +
                  " bytes): " + (ok ? "accepted" : error_text(static_cast<DWORD>(WSAGetLastError())));
        all &= ok;
    };
    // Each option is tried in both a one-byte and a four-byte size with the same value, so a layer
    // that takes only one size shows which.
    const unsigned char ttl_byte = 128, loop_byte = 1;
    const DWORD ttl_dword = 128, loop_dword = 1;
    in_addr outgoing{};
    ::inet_pton(AF_INET, "127.0.0.1", &outgoing);
    try_option("IP_MULTICAST_TTL", IP_MULTICAST_TTL, &ttl_byte, 1);
    try_option("IP_MULTICAST_TTL", IP_MULTICAST_TTL, &ttl_dword, 4);
    try_option("IP_MULTICAST_LOOP", IP_MULTICAST_LOOP, &loop_byte, 1);
    try_option("IP_MULTICAST_LOOP", IP_MULTICAST_LOOP, &loop_dword, 4);
    try_option("IP_MULTICAST_IF", IP_MULTICAST_IF, &outgoing, sizeof outgoing);
    DWORD ttl = 0;
    int size = sizeof ttl;
    // size is in-out, and the call returns the number of bytes the layer wrote. ttl was zeroed
    // beforehand, and the mask keeps only the low byte when one byte came back. The readback only
    // adds text; the verdict rests on the setsockopt results alone.
    if (::getsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<char*>(&ttl), &size) == 0)
        detail += "; TTL reads back as " + std::to_string(ttl & (size == 1 ? 0xFF : 0xFFFFFFFF)) + " in " +
                  std::to_string(size) + " bytes";
    return all ? works(detail) : differs(detail);
}

Outcome probe_ssm() {
    // The joined source differs from the interface, so a join that mixed the two up shows.
    Socket_guard receiver(udp_socket()), sender(udp_socket()), stranger(udp_socket());
    std::string why;
    // SO_REUSEADDR takes effect only when it is set before the bind.
    if (!set_int_option(receiver.get(), SOL_SOCKET, SO_REUSEADDR, 1))
        return fails(wsa_failure("SO_REUSEADDR"));
    if (!bind_to(receiver.get(), "0.0.0.0", 0, &why) || !bind_to(sender.get(), "127.0.0.2", 0, &why) ||
        !bind_to(stranger.get(), "127.0.0.1", 0, &why))
        return fails(why);
    const uint16_t port = local_port(receiver.get());
    ip_mreq_source join{};
    ::inet_pton(AF_INET, c_group, &join.imr_multiaddr);
    ::inet_pton(AF_INET, "127.0.0.2", &join.imr_sourceaddr);
    ::inet_pton(AF_INET, "127.0.0.1", &join.imr_interface);
    if (::setsockopt(receiver.get(), IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, reinterpret_cast<char*>(&join),
                     sizeof join) != 0)
        return fails(wsa_failure("IP_ADD_SOURCE_MEMBERSHIP"));
    // Whether a repeated join is accepted is only reported and never decides the verdict.
    const bool twice = ::setsockopt(receiver.get(), IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP,
                                    reinterpret_cast<char*>(&join), sizeof join) == 0;
    const std::string twice_seen = twice ? "a second identical join is accepted"
                                         : "a second identical join: " + wsa_failure("setsockopt");
    in_addr outgoing = join.imr_interface;
    // Both senders leave by the loopback interface with loopback on, so their datagrams come back
    // to this host's receiver. The result of the loop option is not checked.
    for (SOCKET s : {sender.get(), stranger.get()}) {
        if (::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<char*>(&outgoing),
                         sizeof outgoing) != 0)
            return fails(wsa_failure("IP_MULTICAST_IF"));
        set_int_option(s, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
    }
    // The sequence runs as follows. From the joined source, a datagram should arrive within
    // c_arrive_ms. From the stranger, nothing should arrive within c_silence_ms. After the drop, a
    // resend from the joined source should bring nothing.
    if (!send_to(sender.get(), c_group, port, &why)) return fails(why);
    const std::string from_source = arrival(receiver.get(), c_arrive_ms);
    if (!send_to(stranger.get(), c_group, port, &why)) return fails(why);
    const std::string from_stranger = arrival(receiver.get(), c_silence_ms);
    const bool dropped = ::setsockopt(receiver.get(), IPPROTO_IP, IP_DROP_SOURCE_MEMBERSHIP,
                                      reinterpret_cast<char*>(&join), sizeof join) == 0;
    const std::string drop_seen = dropped ? "dropped" : wsa_failure("IP_DROP_SOURCE_MEMBERSHIP");
    if (!send_to(sender.get(), c_group, port, &why)) return fails(why);
    const std::string after_drop = arrival(receiver.get(), c_silence_ms);
    const std::string detail = "from the joined source 127.0.0.2: " + from_source +
                               "; from 127.0.0.1: " + from_stranger + "; " + twice_seen + "; " + drop_seen +
                               ", then: " + after_drop;
    // The joined source's datagram not arriving is a failure. works further needs the stranger
    // filtered, the drop accepted and silence after it.
    if (from_source != "received") return fails(detail);
    if (from_stranger == "nothing" && dropped && after_drop == "nothing") return works(detail);
    return differs(detail + " (Windows: only the joined source until the drop)");
}

}  // namespace quor_probe
