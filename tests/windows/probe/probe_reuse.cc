// Sharing a UDP port between sockets, as processes on one host share the name port and a proxy
// shares its stub's port: SO_REUSEADDR on both, SO_EXCLUSIVEADDRUSE against it, and
// SO_REUSEADDR over a socket that asked for nothing.
#include "probe.hh"
#include "probes.hh"

namespace quor_probe {

namespace {

// This is the wait for a datagram expected to arrive.
constexpr DWORD c_arrive_ms = 2000;
// This is the wait used where one of two sockets is expected to get nothing.
constexpr DWORD c_silence_ms = 500;

bool got(SOCKET _socket, DWORD _ms) {
    char buffer[16];
    int error = 0;
    // A timeout and an error both give false, and the error code is discarded.
    return receive_within(_socket, buffer, sizeof buffer, _ms, nullptr, &error) > 0;
}

// Binds _second to the port of _first after giving each its option (0: none): the outcome of
// the second bind.
std::string second_bind(int _first_option, int _second_option, Socket_guard* _first_,
                        Socket_guard* _second_) {
    // reset replaces whatever sockets the guards held, so each call starts from fresh sockets. The
    // guards keep both sockets open after the call for the caller to use.
    _first_->reset(udp_socket());
    _second_->reset(udp_socket());
    std::string why;
    // Setup failures are prefixed "first" or "second" so that callers can tell them apart from the
    // second bind's own outcome. A successful second bind returns exactly "bound".
    if (_first_option != 0 && !set_int_option(_first_->get(), SOL_SOCKET, _first_option, 1))
        return "first " + wsa_failure("setsockopt");
    if (!bind_to(_first_->get(), "0.0.0.0", 0, &why)) return "first " + why;
    if (_second_option != 0 && !set_int_option(_second_->get(), SOL_SOCKET, _second_option, 1))
        return "second " + wsa_failure("setsockopt");
    // The first socket was bound to port 0, so its real port is read back and the second socket
    // binds to that same port.
    if (!bind_to(_second_->get(), "0.0.0.0", local_port(_first_->get()), &why)) return why;
    return "bound";
}

}  // namespace

Outcome probe_reuse_shared_udp() {
    Socket_guard first, second, sender(udp_socket());
    const std::string bound = second_bind(SO_REUSEADDR, SO_REUSEADDR, &first, &second);
    if (bound != "bound") return fails("two SO_REUSEADDR sockets on one port: " + bound);
    std::string why;
    // The sender is never bound explicitly. Its first sendto gives it a local address.
    if (!set_int_option(sender.get(), SOL_SOCKET, SO_BROADCAST, 1)) return fails(wsa_failure("SO_BROADCAST"));
    const uint16_t port = local_port(first.get());
    sockaddr_in broadcast = ipv4("255.255.255.255", port), unicast = ipv4("127.0.0.1", port);
    ::sendto(sender.get(), "b", 1, 0, reinterpret_cast<sockaddr*>(&broadcast), sizeof broadcast);
    const bool first_b = got(first.get(), c_arrive_ms), second_b = got(second.get(), c_arrive_ms);
    ::sendto(sender.get(), "u", 1, 0, reinterpret_cast<sockaddr*>(&unicast), sizeof unicast);
    // For the unicast both sockets are read, but only one should receive. The short wait bounds
    // the other's expected silence.
    const bool first_u = got(first.get(), c_silence_ms), second_u = got(second.get(), c_silence_ms);
    auto who = [](bool _a, bool _b) {
        return std::string(_a && _b ? "both" : _a ? "the first" : _b ? "the second" : "neither");
    };
    const std::string detail =
        "both bound; a broadcast reaches " + who(first_b, second_b) + ", a unicast " + who(first_u, second_u);
    // works requires the broadcast on both sockets and the unicast on exactly one. Neither or both
    // receiving the unicast differs.
    if (first_b && second_b && first_u != second_u) return works(detail);
    return differs(detail + " (Windows: a broadcast reaches both, a unicast one of them)");
}

Outcome probe_exclusive_addr_use() {
    Socket_guard first, second;
    const std::string seen = second_bind(SO_EXCLUSIVEADDRUSE, SO_REUSEADDR, &first, &second);
    const std::string detail = "SO_REUSEADDR bind over an SO_EXCLUSIVEADDRUSE socket: " + seen;
    // A failure while preparing the first socket says nothing about exclusivity and fails. A
    // successful second bind fails because it broke the exclusive claim.
    if (seen.rfind("first", 0) == 0) return fails(detail);
    if (seen == "bound") return fails(detail + " (Windows refuses it)");
    return works(detail);
}

Outcome probe_reuse_over_plain() {
    Socket_guard first, second;
    const std::string seen = second_bind(0, SO_REUSEADDR, &first, &second);
    const std::string detail = "SO_REUSEADDR bind over a socket without options: " + seen;
    // Here the takeover succeeding is the behaviour that works, and a refusal only differs.
    if (seen == "bound") return works(detail + " (the port can be taken over, as on Windows)");
    return differs(detail +
                   " (Windows lets it take the port over unless the first used SO_EXCLUSIVEADDRUSE)");
}

}  // namespace quor_probe
