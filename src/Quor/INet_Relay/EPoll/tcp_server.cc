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

#include <Quor/quor_log.hh>
#include <Vandrel/vd_assert.hh>

#include "peer_names.hh"
#include "record_reclaim.hh"
#include "relay_steps.hh"

namespace Quor36 {

namespace {

void set_server_option(Epoll_overlapped_tcp* _r) {
    if (g_server_nagle_off_use) {
        int on = 1;
        VD_ASSERT(::setsockopt(_r->socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0);
    }
    set_linger(_r->socket, g_server_linger_use, g_server_linger_time);
    take_local_address(_r);
}

void request_send_server_init(Epoll_overlapped_tcp* _r) {
    request_send_greeting(_r, &_r->tcp_server_header);
}

void send_control(Epoll_overlapped_tcp* _r, Msg_code _code, Error _error) {
    Token t = make_control_token(_r->local_addr.ip, _code, _error);
    t.get_header_packet()->set_to_stub(_r->remote_addr,
                                       Address(QUOR_LOCAL_HOST_, _r->gate_port_of_local, _r->local_addr.id));
    deliver_to_processor(t);
}

void establish_accept(Epoll_overlapped_tcp* _r) {
    std::lock_guard<std::recursive_mutex> lock(g_establish_server_map_lock);
    g_establish_server_map[_r->remote_addr] = _r;
    send_control(_r, c_mccr_tcp_connected_from_client, QUOR_ERR_NONE_);
}

// Out of descriptors: take the waiting connection with the spare one and close it, so the
// level-triggered listener stops reporting it.
void refuse_one(Socket _listener) {
    if (g_spare_fd < 0) return;
    ::close(g_spare_fd);
    const int s = ::accept(_listener, nullptr, nullptr);
    if (s >= 0) ::close(s);
    g_spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

Error request_listen(Address* _addr) {
    const Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (s < 0) return errno;
    int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Lets a restarted stub take its fixed port back while old connections sit in TIME_WAIT;
    // a second live listener on the port still fails with EADDRINUSE.
    if (g_server_socket_reuse) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(_addr->port);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0 ||
        ::listen(s, g_listen_backlog) != 0) {
        const Error e = errno;
        ::close(s);
        return e;
    }
    const Port port = ntohs(bound.sin_port);
    Epoll_overlapped* rec = new_listener_record(s, Address(0, port, _addr->id));
    std::lock_guard<std::recursive_mutex> lock(g_listen_map_lock);
    if (epoll_arm(epoll_tcp_init, EPOLL_CTL_ADD, s, EPOLLIN, rec) != 0) {
        const Error e = errno;
        ::close(s);
        retire_listener_record(rec);
        return e;
    }
    _addr->port = port;
    g_listen_map[port] = s;
    g_listen_records[port] = rec;
    return QUOR_ERR_NONE_;
}

void close_listener(Port _port) {
    std::lock_guard<std::recursive_mutex> lock(g_listen_map_lock);
    auto it = g_listen_records.find(_port);
    if (it == g_listen_records.end()) return;
    Epoll_overlapped* rec = it->second;
    ::close(rec->socket);
    rec->socket = -1;
    retire_listener_record(rec);
    g_listen_records.erase(it);
    g_listen_map.erase(_port);
}

int accept(Epoll_overlapped* _listener) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    Socket s;
    {
        // Closing a listener happens under this lock; a closed one is skipped.
        std::lock_guard<std::recursive_mutex> lock(g_listen_map_lock);
        if (_listener->socket < 0) return 0;
        s = ::accept4(_listener->socket, reinterpret_cast<sockaddr*>(&peer), &len,
                      SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (s < 0) {
            const int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return 0;
            log_line(Log_kind::error, "relay: accept on port %u failed: %s\n",
                     unsigned(_listener->local_addr.port), std::strerror(e));
            if (e == EMFILE || e == ENFILE) refuse_one(_listener->socket);
            return 0;
        }
    }
    // The listener record outlives this step (closed records are freed only once every worker
    // has moved on), so its name copy can be read here.
    const Address local(_listener->local_addr.ip, _listener->local_addr.port, _listener->local_name);
    Epoll_overlapped_tcp* r = new_overlapped_tcp(s, c_socket_init_server, local,
                                                 Address(peer.sin_addr.s_addr, ntohs(peer.sin_port)));
    set_server_option(r);
    r->send_clk = Vandrel::vd_clock();  // the greeting must be done within SESSION_LIMIT_ of this
    r->recv_len = Tcp_header::get_size();
    VD_ASSERT(epoll_arm(epoll_tcp_recv, EPOLL_CTL_ADD, c_recv_arm, r) == 0);
    return 0;
}

void recv_server_init(Epoll_overlapped_tcp* _r) {
    switch (recv_greeting_step(_r, &_r->tcp_client_header)) {
        case Greeting_step::pending:
            return;
        case Greeting_step::failed:
            delete_overlapped(_r);
            return;
        case Greeting_step::done:
            break;
    }
    request_send_server_init(_r);
}

void send_server_init(Epoll_overlapped_tcp* _r) {
    switch (send_greeting_step(_r, _r->tcp_server_header)) {
        case Greeting_step::pending:
            return;
        case Greeting_step::failed:
            return delete_overlapped(_r);
        case Greeting_step::done:
            break;
    }
    _r->type = c_socket_server;
    establish_accept(_r);
    request_recv_header(_r);
}

void unestablish_accept(Epoll_overlapped_tcp* _r) {
    std::lock_guard<std::recursive_mutex> lock(g_establish_server_map_lock);
    if (erase_if_same(&g_establish_server_map, _r->remote_addr, _r))
        send_control(_r, c_mccr_tcp_disconnected_from_client, QUOR_ERR_DISCONNECTED_TCP_);
}

void failed_server_init(Epoll_overlapped_tcp* _r) {
    delete_overlapped(_r);
}

void shutdown_server(Epoll_overlapped_tcp* _r) {
    unestablish_accept(_r);
    finish_recv_side(_r, true);
}

}  // namespace Quor36
