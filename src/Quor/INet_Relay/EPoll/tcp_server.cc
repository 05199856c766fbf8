// The server side of a TCP connection: a stub's listening socket, the accept, the server half
// of the greeting and the end of an established connection. The established connection's
// receive and send steps are shared with the client side (tcp_connection.cc).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <Quor/INet_Relay/interface_scope.hh>
#include <Quor/quor_log.hh>
#include <Vandrel/vd_assert.hh>

#include "record_reclaim.hh"
#include "relay_steps.hh"

namespace Quor36 {

namespace {

// Told under establish_server_map_lock (allowed: the processor only queues connection
// messages), so that a connection's connected message always precedes its disconnected one.
void establish_accept(Epoll_overlapped_tcp* _r) {
    std::lock_guard<std::recursive_mutex> lock(gp_relay->establish_server_map_lock);
    gp_relay->establish_server_map[_r->remote_addr] = _r;
    notify_connection(_r, c_mccr_tcp_connected_from_client);
}

void unestablish_accept(Epoll_overlapped_tcp* _r) {
    std::lock_guard<std::recursive_mutex> lock(gp_relay->establish_server_map_lock);
    // Still mapped unless the housekeeping erased it, which reported the loss itself. Told
    // under the lock, as the connected message is.
    if (erase_if_same(&gp_relay->establish_server_map, _r->remote_addr, _r))
        notify_connection(_r, c_mccr_tcp_disconnected_from_client);
}

bool listening(Port _port) {
    std::lock_guard<std::recursive_mutex> lock(gp_relay->listen_map_lock);
    return gp_relay->listen_map.count(_port) != 0;
}

// Out of descriptors: take the waiting connection with the spare one and close it, so the
// level-triggered listener stops reporting it.
void refuse_one(Socket _listener) {
    if (gp_relay->spare_fd < 0) return;
    ::close(gp_relay->spare_fd);
    const int s = ::accept(_listener, nullptr, nullptr);
    if (s >= 0) ::close(s);
    gp_relay->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

Error request_listen(Address* _addr, std::shared_ptr<const Networks> _allowed) {
    IP listen_ip = 0;
    if (!listen_address(&listen_ip)) return EADDRNOTAVAIL;
    const Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (s < 0) return errno;
    int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = listen_ip;
    any.sin_port = htons(_addr->port);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // SO_REUSEADDR lets a restarted stub take its fixed port back while old connections sit in
    // TIME_WAIT; a second live listener on the port still fails with EADDRINUSE.
    if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        (g_relay_settings.server_socket_reuse &&
         ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        ::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0 ||
        ::listen(s, g_relay_settings.listen_backlog) != 0) {
        const Error e = errno;
        ::close(s);
        return e;
    }
    const Port port = ntohs(bound.sin_port);
    // In force before the first accept, which cannot come before the listener is armed.
    set_stub_networks(port, std::move(_allowed));
    Epoll_overlapped* rec = new_listener_record(s, Address(0, port, _addr->id));
    std::lock_guard<std::recursive_mutex> lock(gp_relay->listen_map_lock);
    if (epoll_arm(gp_relay->epoll_tcp_init, EPOLL_CTL_ADD, s, EPOLLIN, rec) != 0) {
        const Error e = errno;
        ::close(s);
        retire_listener_record(rec);
        forget_stub_networks(port);
        return e;
    }
    _addr->port = port;
    gp_relay->listen_map[port] = s;
    gp_relay->listen_records[port] = rec;
    return QUOR_ERR_NONE_;
}

void close_listener(Port _port) {
    std::lock_guard<std::recursive_mutex> lock(gp_relay->listen_map_lock);
    auto it = gp_relay->listen_records.find(_port);
    if (it == gp_relay->listen_records.end()) return;
    Epoll_overlapped* rec = it->second;
    ::close(rec->socket);
    rec->socket = -1;
    retire_listener_record(rec);
    gp_relay->listen_records.erase(it);
    gp_relay->listen_map.erase(_port);
}

void accept(Epoll_overlapped* _listener) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    Socket s;
    {
        // Closing a listener happens under this lock; a closed one is skipped.
        std::lock_guard<std::recursive_mutex> lock(gp_relay->listen_map_lock);
        if (_listener->socket < 0) return;
        s = ::accept4(_listener->socket, reinterpret_cast<sockaddr*>(&peer), &len,
                      SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (s < 0) {
            const int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return;
            log_socket_failure("accept", _listener->local_addr.port, e);
            if (e == EMFILE || e == ENFILE) refuse_one(_listener->socket);
            return;
        }
    }
    // Closed before a byte of the greeting is read or answered.
    if (!peer_allowed(_listener->local_addr.port, peer.sin_addr.s_addr)) {
        ::close(s);
        return note_drop(nullptr, Drop_reason::not_allowed);
    }
    // The listener record outlives this step (closed records are freed only once every worker
    // has moved on), so its name copy can be read here.
    const Address local(_listener->local_addr.ip, _listener->local_addr.port, _listener->local_name);
    Epoll_overlapped_tcp* r = new_overlapped_tcp(s, c_socket_init_server, local,
                                                 Address(peer.sin_addr.s_addr, ntohs(peer.sin_port)));
    r->send_clk = Vandrel::vd_clock();  // the greeting must be done within SESSION_LIMIT_ of this
    if (!set_linger(r->socket, g_relay_settings.server_linger_use, g_relay_settings.server_linger_time)) {
        log_socket_failure("SO_LINGER", r->remote_addr.port, errno);
        return failed_server_init(r);
    }
    if (!set_connection_options(r, g_relay_settings.server_nagle_off_use) || !arm_greeting_read(r))
        failed_server_init(r);
}

void read_server_greeting(Epoll_overlapped_tcp* _r) {
    if (!greeting_complete(read_greeting_step(_r, &_r->tcp_client_header), _r, failed_server_init)) return;
    if (!arm_greeting_write(_r, &_r->tcp_server_header)) failed_server_init(_r);
}

void write_server_greeting(Epoll_overlapped_tcp* _r) {
    if (!greeting_complete(write_greeting_step(_r, _r->tcp_server_header), _r, failed_server_init)) return;
    // A stub stopped while this greeting was on its way: del_server closed the connections it
    // found established, not this one, and a proxy left connected to a port without a stub would
    // be refused for ever and never look for its stub again.
    if (!listening(_r->local_addr.port)) return failed_server_init(_r);
    _r->type = c_socket_server;
    establish_accept(_r);
    // The stub may have stopped between that look and the establishment: del_server closes the
    // listener before it looks for established connections, so one of the two ends this one.
    // Only the receive side deletes a record, and it is not armed yet.
    if (!listening(_r->local_addr.port)) end_with_stub(_r);
    arm_recv_header(_r);
}

void end_with_stub(Epoll_overlapped_tcp* _r) {
    // The write side closes behind what is already queued: an answer sent just before a stop
    // (from the stopping handler itself, say) still reaches its proxy.
    std::lock_guard<std::recursive_mutex> send_lock(_r->send_queue_lock);
    if (!_r->b_recv_closed) enqueue_locked(_r, Token{});
}

// A greeting that failed: the processor never heard of the connection.
void failed_server_init(Epoll_overlapped_tcp* _r) {
    delete_overlapped(_r);
}

void shutdown_server(Epoll_overlapped_tcp* _r) {
    unestablish_accept(_r);
    finish_recv_side(_r, true);
}

}  // namespace Quor36
