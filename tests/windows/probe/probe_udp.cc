// UDP over a completion port: gathered datagrams, the largest datagram the library sends, a
// datagram longer than the receive buffer, and the port-unreachable report with its switch.
#include <algorithm>

#include "probe.hh"
#include "probes.hh"

namespace quor_probe {

namespace {

// Three probes run UDP sockets bound to loopback ports through one completion port and return
// works, differs or fails with a description of what they saw. Each probe posts an overlapped
// receive on socket a, sends toward it, then takes completions with Iocp::wait and tells them
// apart by the OVERLAPPED they carry. The gathered-datagram check runs three payload sizes in turn
// on the same pair of sockets, so each size's two completions are drained before the next receive
// is posted. The connection-reset probe runs one round twice, before and after SIO_UDP_CONNRESET
// turns the report off, and judges by the text each round wrote.
constexpr ULONG_PTR c_a_key = 1, c_b_key = 2;
// Limit for each completion wait; a completion that never comes becomes a WAIT_TIMEOUT failure
// instead of a hang.
constexpr DWORD c_step_ms = 5000;

// Sends a 20-byte header and _payload bytes from _b to _a as one datagram in two WSABUFs and
// checks that _a's pending receive gets exactly those bytes from _b's port.
bool gathered_datagram(Iocp& _iocp, SOCKET _a, SOCKET _b, size_t _payload, std::string* _why_) {
    // 20 header bytes plus the payload; with _payload 0 the second WSABUF is empty and the
    // datagram is the header alone.
    std::vector<char> bytes(20 + _payload);
    // Byte i is i*7+_payload cut to a char, so each size gets a different pattern and a stale
    // buffer fails the comparison; for _payload 100, byte 1 is 107.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + _payload);
    // The 65536-byte receive buffer holds the largest datagram tried, 20 + 60000 = 60020 bytes.
    Op recv_op(65536), send_op;
    // The receive is posted before the send so the datagram finds it already waiting.
    if (!post_recv_from(_a, &recv_op, _why_)) return false;
    sockaddr_in to = ipv4("127.0.0.1", local_port(_a));
    WSABUF bufs[2] = {{20, bytes.data()}, {static_cast<ULONG>(_payload), bytes.data() + 20}};
    // reuse is called before the OVERLAPPED goes to WSASendTo, as post_recv_from does for recv_op.
    send_op.reuse();
    // An immediate success and WSA_IO_PENDING both lead to the two waits below; only another error
    // stops here.
    if (::WSASendTo(_b, bufs, 2, nullptr, 0, reinterpret_cast<sockaddr*>(&to), sizeof to, &send_op.overlapped,
                    nullptr) != 0 &&
        WSAGetLastError() != WSA_IO_PENDING) {
        *_why_ = wsa_failure("WSASendTo");
        return false;
    }
    bool got_send = false, got_recv = false;
    // The send and receive completions may come in either order, so each is matched by its
    // OVERLAPPED address, not by position.
    for (int i = 0; i < 2; ++i) {
        Completion c = _iocp.wait(c_step_ms);
        // Dequeued but failed reports the operation's error; nothing dequeued means the wait timed
        // out.
        if (!c.dequeued || !c.ok) {
            *_why_ = std::to_string(_payload) +
                     "-byte payload: " + error_text(c.dequeued ? c.error : WAIT_TIMEOUT);
            return false;
        }
        if (c.overlapped == &send_op.overlapped) {
            got_send = c.bytes == bytes.size();
        } else {
            // The receive must hold the whole datagram byte for byte and name b's bound port as
            // the sender.
            got_recv = c.bytes == bytes.size() &&
                       std::equal(bytes.begin(), bytes.end(), recv_op.data.begin()) &&
                       ntohs(recv_op.from.sin_port) == local_port(_b);
        }
    }
    if (!got_send || !got_recv) *_why_ = std::to_string(_payload) + "-byte payload: sent or received altered";
    return got_send && got_recv;
}

}  // namespace

// Both sockets bind to port 0 on loopback, so the system picks free ports, read back later with
// local_port.
Outcome probe_udp_overlapped() {
    Iocp iocp;
    Socket_guard a(udp_socket()), b(udp_socket());
    std::string why;
    if (!bind_to(a.get(), "127.0.0.1", 0, &why) || !bind_to(b.get(), "127.0.0.1", 0, &why)) return fails(why);
    iocp.add(a.get(), c_a_key);
    iocp.add(b.get(), c_b_key);
    // Sizes run in order on the same sockets; the first failure returns its reason and skips the
    // rest.
    for (size_t payload : {size_t(0), size_t(100), size_t(60000)})
        if (!gathered_datagram(iocp, a.get(), b.get(), payload, &why)) return fails(why);
    return works(
        "WSASendTo of a header and a payload in two WSABUFs arrives as one datagram through "
        "WSARecvFrom with the sender's port (payloads of 0, 100 and 60000 bytes)");
}

// Only a is attached to the port; b sends with blocking sendto, which puts nothing on the port.
Outcome probe_udp_truncated() {
    Iocp iocp;
    Socket_guard a(udp_socket()), b(udp_socket());
    std::string why;
    if (!bind_to(a.get(), "127.0.0.1", 0, &why) || !bind_to(b.get(), "127.0.0.1", 0, &why)) return fails(why);
    iocp.add(a.get(), c_a_key);
    // A 20-byte buffer against the 120-byte datagram forces truncation.
    Op recv_op(20);
    if (!post_recv_from(a.get(), &recv_op, &why)) return fails(why);
    std::vector<char> datagram(120, 'd');
    sockaddr_in to = ipv4("127.0.0.1", local_port(a.get()));
    if (::sendto(b.get(), datagram.data(), int(datagram.size()), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) != int(datagram.size()))
        return fails(wsa_failure("sendto"));
    Completion c = iocp.wait(c_step_ms);
    if (!c.dequeued) return fails("no completion for a 120-byte datagram into 20 bytes");
    // The description is built for every outcome, so works and differs both show bytes, errors,
    // overlapped result and flags.
    const std::string seen = std::to_string(c.bytes) + " bytes, " +
                             (c.ok ? std::string("success")
                                   : error_text(c.error) + ", WSAGetOverlappedResult " +
                                         error_text(wsa_result(a.get(), c.overlapped))) +
                             ", flags " + std::to_string(recv_op.flags);
    // Expected: a failed completion carrying the 20 bytes that fit, with WSAGetOverlappedResult
    // giving WSAEMSGSIZE; anything else is differs.
    if (!c.ok && c.bytes == 20 && wsa_result(a.get(), c.overlapped) == WSAEMSGSIZE)
        return works("a 120-byte datagram into a 20-byte buffer: " + seen);
    return differs("a 120-byte datagram into a 20-byte buffer: " + seen +
                   " (Windows: 20 bytes, WSAEMSGSIZE)");
}

Outcome probe_udp_connreset() {
    Iocp iocp;
    Socket_guard a(udp_socket()), b(udp_socket());
    std::string why;
    if (!bind_to(a.get(), "127.0.0.1", 0, &why) || !bind_to(b.get(), "127.0.0.1", 0, &why)) return fails(why);
    // Only a is attached; b's sendto calls are blocking and queue nothing.
    iocp.add(a.get(), c_a_key);
    // closed_port returns a port whose socket is already closed, so nothing listens there.
    sockaddr_in dead = ipv4("127.0.0.1", closed_port(SOCK_DGRAM));
    sockaddr_in to_a = ipv4("127.0.0.1", local_port(a.get()));
    // One round: a datagram to the closed port, then one from b that must still arrive. Tells
    // what the pending receive reported first.
    auto round = [&](std::string* _seen_) {
        // A fresh 64-byte Op each round.
        Op recv_op(64);
        if (!post_recv_from(a.get(), &recv_op, &why)) return false;
        // A failed sendto is noted in the text, but the round still goes on.
        if (::sendto(a.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&dead), sizeof dead) != 1) {
            *_seen_ = wsa_failure("sendto the closed port");
        }
        // A short wait, because here a timeout is a result, written as "no report", rather than a
        // failure.
        Completion first = iocp.wait(1000);
        if (first.dequeued && !first.ok) {
            *_seen_ += "receive failed with " + error_text(first.error) + ", WSAGetOverlappedResult " +
                       error_text(wsa_result(a.get(), first.overlapped));
            // The failed receive is spent, so another is posted for b's datagram.
            if (!post_recv_from(a.get(), &recv_op, &why)) return false;
        } else if (first.dequeued) {
            *_seen_ += "receive got " + std::to_string(first.bytes) + " bytes";
            // Nothing else sends to a, so bytes arriving here end the round as failed.
            return false;
        } else {
            *_seen_ += "no report";
        }
        ::sendto(b.get(), "y", 1, 0, reinterpret_cast<sockaddr*>(&to_a), sizeof to_a);
        Completion next = iocp.wait(c_step_ms);
        // b's "y" must arrive in the pending receive, showing the socket still receives after the
        // report.
        if (!(next.dequeued && next.ok && next.bytes == 1 && recv_op.data[0] == 'y')) {
            *_seen_ += "; the next datagram did not arrive";
            return false;
        }
        return true;
    };
    std::string before, after;
    if (!round(&before)) return fails("port unreachable, default: " + before);
    // FALSE as the SIO_UDP_CONNRESET input turns the report off.
    BOOL report = FALSE;
    DWORD ignored = 0;
    const bool switched = ::WSAIoctl(a.get(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &ignored,
                                     nullptr, nullptr) == 0;
    const std::string ioctl_seen =
        switched ? "SIO_UDP_CONNRESET FALSE accepted" : wsa_failure("SIO_UDP_CONNRESET");
    if (!round(&after)) return fails("port unreachable, switched off: " + after);
    const std::string detail = "default: " + before + "; " + ioctl_seen + "; then: " + after;
    // error_text writes names, so the verdict can search the round texts: WSAECONNRESET before,
    // "no report" after.
    const bool reported = before.find("WSAECONNRESET") != std::string::npos;
    const bool silenced = after.find("no report") != std::string::npos;
    if (reported && switched && silenced) return works(detail);
    return differs(detail + " (Windows: WSAECONNRESET by default, nothing once switched off)");
}

}  // namespace quor_probe
