// TCP over a completion port: accept and connect with their extensions, gathered sends and
// partial receives of a stream, end of stream, a refused connect, skipping the completion of an
// operation that finished at once, and a send after the peer reset the connection.
#include <algorithm>
#include <chrono>

#include "probe.hh"
#include "probes.hh"

namespace quor_probe {

namespace {

// The keys tell which socket a dequeued completion belongs to. stream and the accept check compare
// them.
constexpr ULONG_PTR c_listener_key = 1, c_client_key = 2, c_server_key = 3;
constexpr DWORD c_step_ms = 10000;
constexpr size_t c_greeting = 1024;

// The byte at offset i of every test stream. For example, offset 0 gives 7, offset 1 gives 138 and
// offset 2 gives 13. Since 131 is odd, the 256 offsets of each run map to 256 different bytes, so
// a lost or shifted run shows unless it moved by a multiple of 256.
char pattern_byte(size_t _offset) {
    return static_cast<char>((_offset * 131 + 7) & 0xFF);
}

// Sends _total bytes of the pattern from _from as messages of a 20-byte header and a payload in
// two WSABUFs, one send outstanding at a time, while _to receives them in 64 KiB reads; both
// sockets are on _iocp under c_client_key and c_server_key in either role. Checks every byte.
bool stream(Iocp& _iocp, SOCKET _from, ULONG_PTR _from_key, SOCKET _to, size_t _total, size_t _payload,
            std::string* _why_) {
    // The whole stream is built up front so that every send can point straight into it at offset
    // sent.
    std::vector<char> source(_total);
    for (size_t i = 0; i < _total; ++i)
        source[i] = pattern_byte(i);
    Op send_op, recv_op(64 * 1024);
    size_t sent = 0, received = 0;
    auto post_next_send = [&]() {
        // Each message is up to 20 header bytes and up to _payload bytes of what is left. For 1
        // MiB with 1000-byte payloads, 1028 full 1020-byte messages leave 16 bytes, sent as a lone
        // header in one WSABUF.
        const size_t header = std::min<size_t>(20, _total - sent);
        const size_t payload = std::min(_payload, _total - sent - header);
        WSABUF bufs[2] = {{static_cast<ULONG>(header), source.data() + sent},
                          {static_cast<ULONG>(payload), source.data() + sent + header}};
        return post_send(_from, bufs, payload == 0 ? 1 : 2, &send_op, _why_);
    };
    if (!post_next_send() || !post_recv(_to, &recv_op, _why_)) return false;
    // The 30-second deadline bounds the whole stream, apart from the per-wait timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sent < _total || received < _total) {
        if (std::chrono::steady_clock::now() > deadline) {
            *_why_ = "stream stalled at " + std::to_string(sent) + " sent, " + std::to_string(received) +
                     " received";
            return false;
        }
        Completion c = _iocp.wait(c_step_ms);
        if (!c.dequeued || !c.ok) {
            *_why_ = "stream completion: " + error_text(c.dequeued ? c.error : WAIT_TIMEOUT);
            return false;
        }
        // The send is recognised by its OVERLAPPED. Any other completion on the port is taken as
        // the receive.
        if (c.overlapped == &send_op.overlapped) {
            if (c.key != _from_key) {
                *_why_ = "a send completed under another socket's key";
                return false;
            }
            // sent advances by the bytes actually reported, so a short send is continued from
            // where it stopped rather than repeated.
            sent += c.bytes;
            if (sent < _total && !post_next_send()) return false;
        } else {
            if (c.bytes == 0) {
                *_why_ = "end of stream after " + std::to_string(received) + " bytes";
                return false;
            }
            // Each received byte is checked against the pattern at its absolute offset in the
            // stream.
            for (DWORD i = 0; i < c.bytes; ++i)
                if (recv_op.data[i] != pattern_byte(received + i)) {
                    *_why_ = "byte " + std::to_string(received + i) + " differs";
                    return false;
                }
            received += c.bytes;
            // The receive is reposted only while more bytes are due. When the loop ends, neither
            // Op is pending, which lets both be destroyed on return.
            if (received < _total && !post_recv(_to, &recv_op, _why_)) return false;
        }
    }
    return true;
}

}  // namespace

Outcome probe_iocp_tcp() {
    Iocp iocp;
    Socket_guard listener(tcp_socket()), client(tcp_socket()), server(tcp_socket());
    std::string why;
    Extensions ext;
    if (!iocp.valid()) return fails("CreateIoCompletionPort: " + error_text(::GetLastError()));
    if (!load_extensions(listener.get(), &ext, &why)) return fails(why);
    // The client is bound before ConnectEx, which refuses an unbound socket.
    if (!bind_to(listener.get(), "127.0.0.1", 0, &why) || !bind_to(client.get(), "0.0.0.0", 0, &why))
        return fails(why);
    if (::listen(listener.get(), 16) != 0) return fails(wsa_failure("listen"));
    // The socket to be accepted into is associated now, so its later completions carry
    // c_server_key.
    if (!iocp.add(listener.get(), c_listener_key) || !iocp.add(client.get(), c_client_key) ||
        !iocp.add(server.get(), c_server_key))
        return fails("associating a socket: " + error_text(::GetLastError()));

    // The acceptor's buffer holds the two addresses only: no data is awaited with the accept.
    constexpr DWORD address_room = sizeof(sockaddr_in) + 16;
    // The accept buffer holds the local and remote addresses, one address_room slot each.
    Op accept_op(2 * address_room);
    DWORD ignored = 0;
    if (!ext.accept_ex(listener.get(), server.get(), accept_op.data.data(), 0, address_room, address_room,
                       &ignored, &accept_op.overlapped) &&
        WSAGetLastError() != ERROR_IO_PENDING)
        return fails(wsa_failure("AcceptEx"));
    // The client's greeting goes with its connect.
    std::vector<char> greeting(c_greeting);
    for (size_t i = 0; i < greeting.size(); ++i)
        greeting[i] = pattern_byte(i);
    Op connect_op;
    sockaddr_in to = ipv4("127.0.0.1", local_port(listener.get()));
    // The greeting is sent as part of the connect. The completion's byte count is the amount of it
    // that went out.
    if (!ext.connect_ex(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to, greeting.data(),
                        static_cast<DWORD>(greeting.size()), &ignored, &connect_op.overlapped) &&
        WSAGetLastError() != ERROR_IO_PENDING)
        return fails(wsa_failure("ConnectEx"));
    bool accepted = false, connected = false;
    DWORD connect_bytes = 0;
    // Accept and connect may complete in either order. Each is recognised by its OVERLAPPED
    // together with its key.
    for (int i = 0; i < 2; ++i) {
        Completion c = iocp.wait(c_step_ms);
        if (!c.dequeued) return fails("no accept or connect completion: " + error_text(c.error));
        if (!c.ok) return fails("accept or connect completed with " + error_text(c.error));
        accepted |= c.overlapped == &accept_op.overlapped && c.key == c_listener_key;
        if (c.overlapped == &connect_op.overlapped && c.key == c_client_key) {
            connected = true;
            connect_bytes = c.bytes;
        }
    }
    if (!accepted || !connected) return fails("accept and connect did not both complete under their keys");
    if (connect_bytes != c_greeting)
        return fails("ConnectEx sent " + std::to_string(connect_bytes) + " of the greeting's bytes");
    SOCKET listening = listener.get();
    // Until the accepted socket gets the listener's context, and the connected socket its own,
    // ordinary calls such as getpeername and shutdown may not work on them.
    if (::setsockopt(server.get(), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<char*>(&listening),
                     sizeof listening) != 0)
        return fails(wsa_failure("SO_UPDATE_ACCEPT_CONTEXT"));
    if (::setsockopt(client.get(), SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0) != 0)
        return fails(wsa_failure("SO_UPDATE_CONNECT_CONTEXT"));
    sockaddr *local = nullptr, *remote = nullptr;
    INT local_len = 0, remote_len = 0;
    // The lengths passed here must match those given to AcceptEx so that the addresses are found
    // in the buffer.
    ext.get_accept_ex_sockaddrs(accept_op.data.data(), 0, address_room, address_room, &local, &local_len,
                                &remote, &remote_len);
    if (remote == nullptr ||
        ntohs(reinterpret_cast<sockaddr_in*>(remote)->sin_port) != local_port(client.get()))
        return fails("GetAcceptExSockaddrs does not name the client's port");
    sockaddr_in peer{};
    int peer_len = sizeof peer;
    // Only the success of getpeername is checked. The peer's address was already compared through
    // GetAcceptExSockaddrs.
    if (::getpeername(server.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
        return fails(wsa_failure("getpeername on the accepted socket"));

    // The greeting arrives first on the accepted socket, then the client's messages.
    std::vector<char> got(c_greeting);
    size_t have = 0;
    Op recv_op(c_greeting);
    // The greeting may arrive in pieces. Each receive asks only for the bytes still missing, at
    // the offset after those already held.
    while (have < c_greeting) {
        recv_op.buf.buf = recv_op.data.data() + have;
        recv_op.buf.len = static_cast<ULONG>(c_greeting - have);
        if (!post_recv(server.get(), &recv_op, &why)) return fails(why);
        Completion c = iocp.wait(c_step_ms);
        if (!c.dequeued || !c.ok || c.bytes == 0)
            return fails("receiving the greeting: " + error_text(c.error));
        have += c.bytes;
    }
    if (recv_op.data != greeting) return fails("the greeting arrived altered");
    // The client sends 4,194,304 bytes to the server with 500 KiB payloads, then the server sends
    // 1 MiB back with 1000-byte payloads. This tests large gathers and many small messages in each
    // direction.
    if (!stream(iocp, client.get(), c_client_key, server.get(), 4 << 20, 500 * 1024, &why))
        return fails("client to server: " + why);
    if (!stream(iocp, server.get(), c_server_key, client.get(), 1 << 20, 1000, &why))
        return fails("server to client: " + why);

    // A batch of completions in one dequeue.
    constexpr int batch = 4;
    // Four one-byte sends, each with its own Op, all pointing at the same byte.
    Op small[batch];
    char byte = 'x';
    for (Op& op : small) {
        WSABUF one{1, &byte};
        if (!post_send(client.get(), &one, 1, &op, &why)) return fails(why);
    }
    int batched = 0, calls = 0;
    // Each call takes up to 8 entries. The loop stops once 4 have been dequeued, or after 50
    // calls. The number of calls is reported but does not decide the verdict. A FALSE return, a
    // timeout included, fails.
    while (batched < batch && calls < 50) {
        OVERLAPPED_ENTRY entries[8];
        ULONG count = 0;
        ++calls;
        if (!::GetQueuedCompletionStatusEx(iocp.handle(), entries, 8, &count, c_step_ms, FALSE))
            return fails("GetQueuedCompletionStatusEx: " + error_text(::GetLastError()));
        batched += static_cast<int>(count);
    }
    // The four bytes are drained with plain recv so that the next receive sees the end of the
    // stream rather than leftover data.
    char sink[batch];
    int drained = 0;
    while (drained < batch) {
        const int n = ::recv(server.get(), sink, batch - drained, 0);
        if (n <= 0) return fails(wsa_failure("recv of the batch"));
        drained += n;
    }

    // End of stream: the peer's shutdown completes a pending receive with 0 bytes.
    if (!post_recv(server.get(), &recv_op, &why)) return fails(why);
    // Shutting down the client's sending side should complete the server's pending receive
    // successfully with 0 bytes.
    if (::shutdown(client.get(), SD_SEND) != 0) return fails(wsa_failure("shutdown"));
    Completion end = iocp.wait(c_step_ms);
    if (!end.dequeued || !end.ok || end.bytes != 0)
        return fails(
            "end of stream: " + (end.dequeued ? std::to_string(end.bytes) + " bytes, " : std::string()) +
            error_text(end.error));
    return works(
        "AcceptEx and ConnectEx with a 1024-byte greeting, SO_UPDATE_*_CONTEXT, GetAcceptExSockaddrs; " +
        std::string("4 MiB and 1 MiB streams of gathered 20-byte headers and payloads; ") +
        std::to_string(batch) + " completions in " + std::to_string(calls) +
        " GetQueuedCompletionStatusEx calls; shutdown ends the peer's receive with 0 bytes");
}

Outcome probe_connect_refused() {
    Iocp iocp;
    Socket_guard client(tcp_socket());
    std::string why;
    Extensions ext;
    if (!load_extensions(client.get(), &ext, &why) || !bind_to(client.get(), "0.0.0.0", 0, &why))
        return fails(why);
    iocp.add(client.get(), c_client_key);
    // The connect goes to the port closed_port gives, which is expected to have no listener.
    sockaddr_in to = ipv4("127.0.0.1", closed_port(SOCK_STREAM));
    Op op;
    DWORD ignored = 0;
    if (!ext.connect_ex(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, 0, &ignored,
                        &op.overlapped) &&
        WSAGetLastError() != ERROR_IO_PENDING)
        return differs("ConnectEx failed at once: " + wsa_failure("ConnectEx"));
    Completion c = iocp.wait(c_step_ms);
    if (!c.dequeued) return fails("no completion for a refused connect: " + error_text(c.error));
    if (c.ok) return fails("a connect to a closed port succeeded");
    // Both error readings are reported, but only the completion's error decides the verdict.
    const std::string seen = error_text(c.error) + ", WSAGetOverlappedResult " +
                             error_text(wsa_result(client.get(), c.overlapped));
    if (c.error == ERROR_CONNECTION_REFUSED) return works("completion with " + seen);
    return differs("completion with " + seen + " (Windows: ERROR_CONNECTION_REFUSED, WSAECONNREFUSED)");
}

Outcome probe_skip_on_success() {
    Iocp iocp;
    Socket_guard client, server;
    std::string why;
    if (!tcp_pair(&client, &server, &why)) return fails(why);
    iocp.add(client.get(), c_client_key);
    // The modes are set after the socket is associated with the port. With them, an operation that
    // finishes at once should queue no packet.
    if (!::SetFileCompletionNotificationModes(
            reinterpret_cast<HANDLE>(client.get()),
            FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE))
        return fails("SetFileCompletionNotificationModes: " + error_text(::GetLastError()));
    char byte = 'x';
    WSABUF one{1, &byte};
    Op op;
    DWORD sent = 0;
    op.reuse();
    const int result = ::WSASend(client.get(), &one, 1, &sent, 0, &op.overlapped, nullptr);
    if (result != 0) {
        if (WSAGetLastError() != WSA_IO_PENDING) return fails(wsa_failure("WSASend"));
        // The pending send's packet is dequeued before the probe reports.
        iocp.wait(c_step_ms);
        return differs("a 1-byte send on an idle connection went pending instead of finishing at once");
    }
    // A result of 0 means the send finished at once, so any packet seen within 300 ms was queued
    // despite the skip mode.
    Completion c = iocp.wait(300);
    if (c.dequeued) return differs("a send that finished at once still queued a completion");
    return works("a send that finished at once queued no completion");
}

Outcome probe_send_after_reset() {
    Iocp iocp;
    Socket_guard client, server;
    std::string why;
    if (!tcp_pair(&client, &server, &why)) return fails(why);
    iocp.add(client.get(), c_client_key);
    Op recv_op(16);
    if (!post_recv(client.get(), &recv_op, &why)) return fails(why);
    // Linger on with a timeout of 0 makes the close abortive: the server sends a reset instead of
    // an orderly end.
    linger abort_close{1, 0};
    ::setsockopt(server.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&abort_close),
                 sizeof abort_close);
    server.close();  // a reset, not an orderly end
    Completion c = iocp.wait(c_step_ms);
    if (!c.dequeued) return fails("no completion for the pending receive after the reset");
    const std::string recv_seen = c.ok ? std::to_string(c.bytes) + " bytes"
                                       : error_text(c.error) + ", WSAGetOverlappedResult " +
                                             error_text(wsa_result(client.get(), c.overlapped));
    char byte = 'x';
    WSABUF one{1, &byte};
    Op send_op;
    std::string send_seen;
    if (post_send(client.get(), &one, 1, &send_op, &why)) {
        Completion s = iocp.wait(c_step_ms);
        send_seen = !s.dequeued ? "no completion" : s.ok ? "success" : error_text(s.error);
    } else {
        send_seen = why;
    }
    const std::string detail = "pending receive: " + recv_seen + "; send after it: " + send_seen +
                               "; the process lives on (no SIGPIPE)";
    // Either ERROR_NETNAME_DELETED or WSAECONNRESET counts as seeing the reset on the receive.
    const bool recv_reset = !c.ok && (c.error == ERROR_NETNAME_DELETED || c.error == WSAECONNRESET);
    // Any send outcome other than success counts as failed, whether an error, no completion or a
    // refused post.
    const bool send_failed = send_seen.find("success") == std::string::npos;
    if (recv_reset && send_failed) return works(detail);
    return differs(detail + " (Windows: ERROR_NETNAME_DELETED on the receive, then a failed send)");
}

}  // namespace quor_probe
