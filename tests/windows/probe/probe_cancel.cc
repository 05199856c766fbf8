// Pending operations that end without their bytes: cancelled with CancelIoEx, or their socket
// closed. Each must complete exactly once, and until then its buffer belongs to the system.
#include "probe.hh"
#include "probes.hh"

namespace quor_probe {

namespace {

// The longest collect waits for any one completion before it stops waiting for the rest.
constexpr DWORD c_step_ms = 5000;
// After the expected completions, how long we watch for a duplicate.
constexpr DWORD c_duplicate_ms = 300;

// One outstanding operation. completions counts the packets dequeued for its OVERLAPPED, and seen
// keeps the text of the latest one.
struct Pending {
    const char* what;
    SOCKET socket;
    Op* op;
    int completions = 0;
    std::string seen;
};

// Waits for one completion of each pending operation and for no more after them.
std::string collect(Iocp& _iocp, std::vector<Pending>& _pending) {
    // Completions are matched to operations by the address of their OVERLAPPED, not by key. Each
    // Op must therefore stay alive and be distinct. done counts operations with at least one
    // completion, and the loop also ends at the first wait that dequeues nothing.
    size_t done = 0;
    while (done < _pending.size()) {
        Completion c = _iocp.wait(c_step_ms);
        if (!c.dequeued) break;
        for (Pending& p : _pending)
            if (c.overlapped == &p.op->overlapped) {
                // Only the first completion of an operation advances done, so a duplicate cannot
                // end the wait before the other operations finish.
                if (p.completions++ == 0) ++done;
                p.seen = c.ok ? "success, " + std::to_string(c.bytes) + " bytes" : failure_text(c);
            }
    }
    // Each packet that arrives within 300 ms of the last one is counted as an extra completion.
    // The watch ends at the first quiet 300 ms.
    for (Completion extra = _iocp.wait(c_duplicate_ms); extra.dequeued; extra = _iocp.wait(c_duplicate_ms))
        for (Pending& p : _pending)
            if (extra.overlapped == &p.op->overlapped) ++p.completions;
    std::string report;
    // An operation with two packets reads, for example, as "WSARecv: <its text> (2 completions)".
    // One with none reads "no completion".
    for (const Pending& p : _pending)
        report += std::string(report.empty() ? "" : "; ") + p.what + ": " +
                  (p.completions == 0 ? "no completion" : p.seen) +
                  (p.completions > 1 ? " (" + std::to_string(p.completions) + " completions)" : "");
    return report;
}

// This is true only if every operation completed exactly once and its text begins with
// error_text(_error). rfind at position 0 is a prefix test, so a success text such as "success, 0
// bytes" fails it.
bool once_each(const std::vector<Pending>& _pending, DWORD _error) {
    for (const Pending& p : _pending)
        if (p.completions != 1 || p.seen.rfind(error_text(_error), 0) != 0) return false;
    return true;
}

// A listener with an accept pending, a connection with a receive pending, a connection whose
// peer does not read with a 64 MiB send pending, and a UDP socket with a receive pending.
struct Scene {
    Iocp iocp;
    // These three sockets are created with the scene. The two connected pairs stay empty until
    // set_up fills them through tcp_pair.
    Socket_guard listener{tcp_socket()}, acceptee{tcp_socket()}, udp{udp_socket()};
    Socket_guard quiet_client, quiet_server, full_client, full_server;
    // The accept buffer needs 2 × (sizeof(sockaddr_in) + 16) = 64 bytes, which is within 128. 64
    // << 20 is 67,108,864 bytes, far more than a peer that never reads can absorb, so the send
    // stays pending.
    Op accept_op{128}, recv_op{64}, send_op{64 << 20}, udp_op{64};
    std::vector<Pending> pending;

    bool set_up(std::string* _why_) {
        Extensions ext;
        if (!load_extensions(listener.get(), &ext, _why_) ||
            !bind_to(listener.get(), "127.0.0.1", 0, _why_) || !bind_to(udp.get(), "127.0.0.1", 0, _why_) ||
            !tcp_pair(&quiet_client, &quiet_server, _why_) || !tcp_pair(&full_client, &full_server, _why_))
            return false;
        ::listen(listener.get(), 4);
        // The keys 1 to 4 follow the list order, but collect ignores keys and goes by OVERLAPPED.
        int key = 1;
        for (SOCKET s : {listener.get(), quiet_client.get(), full_client.get(), udp.get()})
            iocp.add(s, key++);
        DWORD ignored = 0;
        // AcceptEx wants each address slot at least 16 bytes larger than the address. A receive
        // length of 0 means the accept would complete on connection alone. Nothing connects to the
        // listener here, so it stays pending.
        constexpr DWORD room = sizeof(sockaddr_in) + 16;
        // A FALSE return with ERROR_IO_PENDING is the expected case: the accept is queued, not
        // failed.
        if (!ext.accept_ex(listener.get(), acceptee.get(), accept_op.data.data(), 0, room, room, &ignored,
                           &accept_op.overlapped) &&
            WSAGetLastError() != ERROR_IO_PENDING) {
            *_why_ = wsa_failure("AcceptEx");
            return false;
        }
        if (!post_recv(quiet_client.get(), &recv_op, _why_) || !post_recv_from(udp.get(), &udp_op, _why_))
            return false;
        // A return of 0 means the send finished at once. The scene then lacks a pending send, so
        // set_up fails rather than letting the probe test nothing.
        int result = ::WSASend(full_client.get(), &send_op.buf, 1, nullptr, 0, &send_op.overlapped, nullptr);
        if (result == 0 || WSAGetLastError() != WSA_IO_PENDING) {
            *_why_ = result == 0 ? "a 64 MiB send to a peer that does not read finished at once"
                                 : wsa_failure("WSASend");
            return false;
        }
        // The order matters: probe_close_pending takes index 2 as the send.
        pending = {{"AcceptEx", listener.get(), &accept_op, 0, {}},
                   {"WSARecv", quiet_client.get(), &recv_op, 0, {}},
                   {"64 MiB WSASend", full_client.get(), &send_op, 0, {}},
                   {"WSARecvFrom", udp.get(), &udp_op, 0, {}}};
        return true;
    }
};

}  // namespace

Outcome probe_cancel_pending() {
    Scene scene;
    std::string why;
    if (!scene.set_up(&why)) return fails(why);
    std::string cancel_calls;
    // Each operation is cancelled by its own OVERLAPPED on its own socket handle. A refused call
    // goes into cancel_calls, and any such entry keeps the verdict from working.
    for (const Pending& p : scene.pending)
        if (!::CancelIoEx(reinterpret_cast<HANDLE>(p.socket), &p.op->overlapped))
            cancel_calls += std::string(" CancelIoEx(") + p.what + "): " + error_text(::GetLastError());
    const std::string report = collect(scene.iocp, scene.pending);
    ::SetLastError(0);
    // A null OVERLAPPED cancels all pending I/O on the handle. With everything already completed,
    // the expected answer is FALSE with ERROR_NOT_FOUND.
    const BOOL cancelled_nothing = ::CancelIoEx(reinterpret_cast<HANDLE>(scene.udp.get()), nullptr);
    const DWORD nothing_error = ::GetLastError();
    const bool none_left = !cancelled_nothing && nothing_error == ERROR_NOT_FOUND;
    const std::string detail =
        report + cancel_calls + "; CancelIoEx with nothing pending: " +
        (cancelled_nothing ? std::string("TRUE") : "FALSE, " + error_text(nothing_error));
    if (cancel_calls.empty() && once_each(scene.pending, ERROR_OPERATION_ABORTED) && none_left)
        return works(detail);
    return differs(detail + " (Windows: each once with ERROR_OPERATION_ABORTED)");
}

Outcome probe_close_pending() {
    Scene scene;
    std::string why;
    if (!scene.set_up(&why)) return fails(why);
    // Only the sockets that own the pending operations are closed. acceptee, quiet_server and
    // full_server stay open.
    scene.listener.close();
    scene.quiet_client.close();
    scene.full_client.close();
    scene.udp.close();
    std::string report = collect(scene.iocp, scene.pending);
    // A send still pending after its socket closed: does it end once the peer goes too?
    Pending& send = scene.pending[2];
    // If the send did not complete when its own socket closed, the peer is closed too, and collect
    // runs again for the send alone.
    if (send.completions == 0) {
        scene.full_server.close();
        // rest holds a copy whose op still points at send_op, so matching by OVERLAPPED still
        // works. The copy is written back afterwards.
        std::vector<Pending> rest = {send};
        report += "; after the peer closed too, " + collect(scene.iocp, rest);
        send = rest[0];
    }
    // An operation without exactly one completion fails rather than differs, because the probe
    // cannot tell when its buffer is free.
    for (const Pending& p : scene.pending)
        if (p.completions != 1) return fails(report + " (every operation must complete once)");
    if (once_each(scene.pending, ERROR_OPERATION_ABORTED)) return works(report);
    return differs(report + " (Windows: each once with ERROR_OPERATION_ABORTED)");
}

}  // namespace quor_probe
