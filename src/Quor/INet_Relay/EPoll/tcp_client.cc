// The client side of a TCP connection: a proxy's connection to its stub, from the connect
// through the greeting to the loss of the connection. The established connection's receive
// and send steps are shared with the server side (tcp_connection.cc).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <Quor/quor_log.hh>
#include <Vandrel/vd_assert.hh>
#include <Vandrel/vd_inet.hh>

#include "peer_names.hh"
#include "relay_steps.hh"

namespace Quor36 {

namespace {

void set_client_option(Epoll_overlapped_tcp* _r) {
    if (g_client_nagle_off_use) {
        int on = 1;
        VD_ASSERT(::setsockopt(_r->socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0);
    }
    take_local_address(_r);
    // The socket stays non-blocking: every transfer is one call per readiness event, and a
    // peer that stops reading can never hold a worker.
}

void request_send_client_init(Epoll_overlapped_tcp* _r) {
    request_send_greeting(_r, &_r->tcp_client_header);
}

void request_recv_client_init(Epoll_overlapped_tcp* _r) {
    _r->recv_len = Tcp_header::get_size();
    VD_ASSERT(epoll_arm(epoll_tcp_recv, EPOLL_CTL_ADD, c_recv_arm, _r) == 0);
}

void send_control(Epoll_overlapped_tcp* _r, Msg_code _code, Error _error) {
    Token t = make_control_token(_r->local_addr.ip, _code, _error);
    t.get_header_packet()->set_to_proxy(Address(QUOR_LOCAL_HOST_, _r->gate_port_of_local, _r->local_addr.id),
                                        _r->remote_addr);
    deliver_to_processor(t);
}

// Puts a record without a socket where the proxy's stub address finds it until del_client.
void park(Epoll_overlapped_tcp* _r) {
    std::lock_guard<std::recursive_mutex> lock(g_client_lock);
    auto it = g_connect_fail_map.find(_r->remote_addr);
    if (it != g_connect_fail_map.end() && it->second != _r) {
        delete_overlapped(it->second);
        g_connect_fail_map.erase(it);
    }
    g_connect_fail_map[_r->remote_addr] = _r;
}

void establish_connect(Epoll_overlapped_tcp* _r) {
    std::lock_guard<std::recursive_mutex> lock(g_client_lock);
    erase_if_same(&g_connect_map, _r->remote_addr, _r);
    g_establish_client_map[_r->remote_addr] = _r;
    send_control(_r, c_mccr_tcp_connected_to_server, QUOR_ERR_NONE_);
}

}  // namespace

Epoll_overlapped_tcp* new_client_record(Address _stub_addr, const char* _proxy_id) {
    return new_overlapped_tcp(-1, c_socket_init_client, Address(0, 0, _proxy_id), _stub_addr);
}

Error request_connect(Epoll_overlapped_tcp* _r, Error* _setup_error_) {
    *_setup_error_ = QUOR_ERR_NONE_;
    _r->send_clk = Vandrel::vd_clock();
    const Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (s < 0) {
        *_setup_error_ = errno;
        return QUOR_ERR_NONE_;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        *_setup_error_ = errno;
        ::close(s);
        return QUOR_ERR_NONE_;
    }
    set_linger(s, g_client_linger_use, g_client_linger_time);
    log_line(Log_kind::info, "(update)\n");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = _r->remote_addr.ip;
    to.sin_port = htons(_r->remote_addr.port);
    // A connect that completes at once is reported ready by the init set like a late one.
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        const Error e = errno;
        ::close(s);
        return e;
    }
    std::lock_guard<std::recursive_mutex> lock(g_client_lock);
    _r->socket = s;
    g_connect_map[_r->remote_addr] = _r;
    epoll_arm(epoll_tcp_init, EPOLL_CTL_ADD, EPOLLOUT | EPOLLONESHOT | EPOLLET, _r);
    return QUOR_ERR_NONE_;
}

void completed_connect(Epoll_overlapped_tcp* _r) {
    if (_r->b_remove_client) {  // removed while connecting: nobody wants the connection
        failed_connect(_r);
        return;
    }
    set_client_option(_r);
    VD_ASSERT(epoll_arm(epoll_tcp_init, EPOLL_CTL_DEL, 0, _r) == 0);
    request_send_client_init(_r);
}

void failed_connect(Epoll_overlapped_tcp* _r) {
    failed_connect_init(_r);
}

void failed_connect_init(Epoll_overlapped_tcp* _r) {
    {
        // The housekeeping shuts connecting sockets down, and del_client marks records for
        // removal, under this lock.
        std::lock_guard<std::recursive_mutex> lock(g_client_lock);
        {
            std::lock_guard<std::recursive_mutex> send_lock(_r->send_queue_lock);
            if (_r->socket >= 0) {
                ::close(_r->socket);
                _r->socket = -1;
            }
        }
        erase_if_same(&g_connect_map, _r->remote_addr, _r);
        if (!_r->b_remove_client) {
            park(_r);
            return;
        }
    }
    delete_overlapped(_r);
}

void send_client_init(Epoll_overlapped_tcp* _r) {
    switch (send_greeting_step(_r, _r->tcp_client_header)) {
        case Greeting_step::pending:
            return;
        case Greeting_step::failed:
            return failed_connect_init(_r);
        case Greeting_step::done:
            return request_recv_client_init(_r);
    }
}

void recv_client_init(Epoll_overlapped_tcp* _r) {
    switch (recv_greeting_step(_r, &_r->tcp_server_header)) {
        case Greeting_step::pending:
            return;
        case Greeting_step::failed:
            failed_connect_init(_r);
            return;
        case Greeting_step::done:
            break;
    }
    // del_client marks a connecting record under g_client_lock. The check and the move into the
    // established map under one hold of it leave no moment for a removal to slip in between:
    // it lands either before (the connection is closed here) or after (it finds the connection
    // established and closes it as any other).
    bool removed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(g_client_lock);
        removed = _r->b_remove_client;
        if (!removed) {
            _r->type = c_socket_client;
            establish_connect(_r);
        }
    }
    if (removed) return failed_connect_init(_r);
    request_recv_header(_r);
}

void unestablish_connect(Epoll_overlapped_tcp* _r) {
    std::lock_guard<std::recursive_mutex> lock(g_client_lock);
    erase_if_same(&g_establish_client_map, _r->remote_addr, _r);
    send_control(_r, c_mccr_tcp_disconnected_from_server, QUOR_ERR_DISCONNECTED_TCP_);
}

void close_client(Epoll_overlapped_tcp* _r) {
    if (!_r->b_remove_client) {
        // The stub's name lived in the old record's greeting; the parked one keeps no name.
        park(new_client_record(Address(_r->remote_addr.ip, _r->remote_addr.port), _r->local_name));
    }
    finish_recv_side(_r, false);
}

void lose_client(Epoll_overlapped_tcp* _r) {
    unestablish_connect(_r);
    close_client(_r);
}

}  // namespace Quor36
