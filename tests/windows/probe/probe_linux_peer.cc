// A Windows program under the emulator and a Linux program on the same loopback: the ground of
// the interoperability tests. The Linux side (scripts/windows-probe.sh) echoes one TCP
// connection and one datagram on the port it names with --linux-peer.
#include <algorithm>

#include "probe.hh"
#include "probes.hh"

namespace quor_probe {

namespace {

// Each wait on the Linux partner, a separate program, may take up to ten seconds.
constexpr DWORD c_step_ms = 10000;

bool tcp_echo(uint16_t _port, std::string* _why_) {
    Iocp iocp;
    Socket_guard client(tcp_socket());
    Extensions ext;
    // ConnectEx needs a socket that is already bound, hence the bind to port 0 first.
    if (!load_extensions(client.get(), &ext, _why_) || !bind_to(client.get(), "0.0.0.0", 0, _why_))
        return false;
    iocp.add(client.get(), 1);
    // sizeof greeting counts the terminating NUL: 21 characters plus one makes 22 bytes. That many
    // bytes go with the connect and must come back.
    static char greeting[] = "greeting from Windows";
    sockaddr_in to = ipv4("127.0.0.1", _port);
    Op connect_op;
    DWORD ignored = 0;
    if (!ext.connect_ex(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to, greeting, sizeof greeting,
                        &ignored, &connect_op.overlapped) &&
        WSAGetLastError() != ERROR_IO_PENDING) {
        *_why_ = wsa_failure("ConnectEx");
        return false;
    }
    // Only one completion is expected here, the connect together with its data.
    Completion c = iocp.wait(c_step_ms);
    if (!c.dequeued || !c.ok) {
        *_why_ = "connect: " + failure_text(c);
        return false;
    }
    Op recv_op(sizeof greeting);
    size_t have = 0;
    // Each pass points the buffer past the bytes already held and asks for the rest. If 10 of the
    // 22 bytes arrive, the next receive asks for 12 at offset 10. A 0-byte completion means the
    // partner ended early.
    while (have < sizeof greeting) {
        recv_op.buf.buf = recv_op.data.data() + have;
        recv_op.buf.len = static_cast<ULONG>(sizeof greeting - have);
        if (!post_recv(client.get(), &recv_op, _why_)) return false;
        Completion r = iocp.wait(c_step_ms);
        if (!r.dequeued || !r.ok || r.bytes == 0) {
            *_why_ = "echo: " + failure_text(r);
            return false;
        }
        have += r.bytes;
    }
    // recv_op.data is exactly sizeof greeting long, so the whole echo is compared.
    if (!std::equal(recv_op.data.begin(), recv_op.data.end(), greeting)) {
        *_why_ = "the echo differs";
        return false;
    }
    return true;
}

bool udp_echo(uint16_t _port, std::string* _why_) {
    Socket_guard s(udp_socket());
    if (!bind_to(s.get(), "127.0.0.1", 0, _why_)) return false;
    sockaddr_in to = ipv4("127.0.0.1", _port);
    const char datagram[] = "datagram from Windows";
    if (::sendto(s.get(), datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        int(sizeof datagram)) {
        *_why_ = wsa_failure("sendto");
        return false;
    }
    char echo[64];
    int error = 0;
    sockaddr_in from{};
    const int n = receive_within(s.get(), echo, sizeof echo, c_step_ms, &from, &error);
    // Only an echo of the same length and bytes, sent from the partner's port, passes. Apart from
    // an error from receive_within, every other mismatch reads as "no echo, or another one".
    if (n != int(sizeof datagram) || !std::equal(datagram, datagram + sizeof datagram, echo) ||
        ntohs(from.sin_port) != _port) {
        *_why_ = n == -2 ? "echo: " + error_text(static_cast<DWORD>(error)) : "no echo, or another one";
        return false;
    }
    return true;
}

}  // namespace

Outcome probe_linux_peer() {
    const uint16_t port = options().linux_peer_port;
    std::string why;
    // Port 0 is taken to mean that no partner was named. TCP is tried before UDP, and the first
    // failure ends the probe.
    if (port == 0) return fails("no --linux-peer port given");
    if (!tcp_echo(port, &why)) return fails("TCP: " + why);
    if (!udp_echo(port, &why)) return fails("UDP: " + why);
    return works(
        "a completion-port TCP connection and a datagram, each echoed by a Linux program on 127.0.0.1:" +
        std::to_string(port));
}

}  // namespace quor_probe
