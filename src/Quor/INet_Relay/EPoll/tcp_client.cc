// The client side of a TCP connection: a proxy's connection to its stub, from the connect
// through the greeting to the loss of the connection. Who owns it meanwhile is written in
// client_records.hh; the established connection's receive and send steps are shared with the
// server side (tcp_connection.cc).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <Quor/Counters/traffic_counters.hh>
#include <Quor/quor_log.hh>
#include <Vandrel/vd_assert.hh>

#include "relay_steps.hh"

namespace Quor36 {

namespace {

// Puts a record without a socket where the proxy's stub address finds it until del_client.
void park(Epoll_overlapped_tcp* _r) {
    std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
    if (Epoll_overlapped_tcp* displaced = gp_relay->Client_records::park(_r)) delete_overlapped(displaced);
}

// The caller holds client_lock, under which del_client disowns (Client_records::establish).
// False when the connection was removed.
bool establish_connect_locked(Epoll_overlapped_tcp* _r) {
    if (!gp_relay->establish(_r)) return false;
    _r->type = c_socket_client;
    count_client_connection(_r->remote_addr);
    // Told under client_lock (allowed: client_records.hh): the proxy hears of the connection
    // before anything else can come of it.
    notify_connection(_r, c_mccr_tcp_connected_to_server);
    return true;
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
    if (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        !set_linger(s, g_relay_settings.client_linger_use, g_relay_settings.client_linger_time)) {
        *_setup_error_ = errno;
        ::close(s);
        return QUOR_ERR_NONE_;
    }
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
    std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
    _r->socket = s;
    gp_relay->connect_map[_r->remote_addr] = _r;
    if (epoll_arm(gp_relay->epoll_tcp_init, EPOLL_CTL_ADD, s, EPOLLOUT | EPOLLONESHOT | EPOLLET, _r) == 0)
        return QUOR_ERR_NONE_;
    const Error e = errno;
    log_socket_failure("adding a connect to the init set", _r->remote_addr.port, e);
    gp_relay->connect_map.erase(_r->remote_addr);
    _r->socket = -1;
    ::close(s);
    return e;  // parked by the caller, as a refused connect
}

void completed_connect(Epoll_overlapped_tcp* _r) {
    // Removed while connecting, nobody wants the connection.
    if (_r->b_disowned || !set_connection_options(_r, g_relay_settings.client_nagle_off_use))
        return failed_connect_init(_r);
    VD_ASSERT(epoll_arm(gp_relay->epoll_tcp_init, EPOLL_CTL_DEL, 0, _r) == 0);
    if (!arm_greeting_write(_r, &_r->tcp_client_header)) failed_connect_init(_r);
}

void failed_connect_init(Epoll_overlapped_tcp* _r) {
    {
        // The housekeeping shuts connecting sockets down, and del_client marks records for
        // removal, under this lock.
        std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
        {
            std::lock_guard<std::recursive_mutex> send_lock(_r->send_queue_lock);
            if (_r->socket >= 0) {
                ::close(_r->socket);
                _r->socket = -1;
            }
        }
        if (gp_relay->connect_ended(_r)) {
            park(_r);
            return;
        }
    }
    delete_overlapped(_r);
}

void write_client_greeting(Epoll_overlapped_tcp* _r) {
    if (!greeting_complete(write_greeting_step(_r, _r->tcp_client_header), _r, failed_connect_init)) return;
    if (!arm_greeting_read(_r)) failed_connect_init(_r);
}

void read_client_greeting(Epoll_overlapped_tcp* _r) {
    if (!greeting_complete(read_greeting_step(_r, &_r->tcp_server_header), _r, failed_connect_init)) return;
    bool established = false;
    {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
        established = establish_connect_locked(_r);
    }
    if (!established) return failed_connect_init(_r);
    arm_recv_header(_r);
}

void let_go_locked(Epoll_overlapped_tcp* _r) {
    if (!disown(_r)) return;  // its proxy was removed: told nothing, by design
    // Told, and the queue bounced, under client_lock (allowed: client_records.hh), in this
    // order: the loss first, then each queued request's error answer.
    notify_connection(_r, c_mccr_tcp_disconnected_from_server);
    token_queue_t queued;
    {
        std::lock_guard<std::recursive_mutex> send_lock(_r->send_queue_lock);
        queued.swap(_r->send_queue);
        _r->queued_bytes = 0;
        _r->send_buf = nullptr;  // the send side finds the queue empty and stops
        _r->send_len = 0;
    }
    bounce_queue(&queued);
    // The stub's name lived in the old record's greeting; the parked one keeps no name.
    park(new_client_record(Address(_r->remote_addr.ip, _r->remote_addr.port), _r->local_name));
}

void lose_client(Epoll_overlapped_tcp* _r) {
    {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
        if (gp_relay->lost(_r)) let_go_locked(_r);
    }
    finish_recv_side(_r, false);
}

}  // namespace Quor36
