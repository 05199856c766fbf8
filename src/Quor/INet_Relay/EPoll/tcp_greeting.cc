// The greeting that opens every TCP connection, both sides: the options of a new connection,
// then 1024 bytes each way (the client writes first). Each step is one non-blocking call; the
// record remembers how far the greeting got.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <Quor/INet_Relay/connection_rules.hh>
#include <Vandrel/vd_assert.hh>

#include "relay_steps.hh"

namespace Quor36 {

namespace {

bool would_block(ssize_t _n) {
    return _n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

}  // namespace

bool set_connection_options(Epoll_overlapped_tcp* _r, bool _nagle_off) {
    int on = 1;
    if (_nagle_off && ::setsockopt(_r->socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        log_socket_failure("TCP_NODELAY", _r->remote_addr.port, errno);
        return false;
    }
    // A peer that resets at once can make this fail: the connection is over then.
    sockaddr_in self{};
    socklen_t len = sizeof self;
    if (::getsockname(_r->socket, reinterpret_cast<sockaddr*>(&self), &len) != 0) {
        log_socket_failure("getsockname", _r->remote_addr.port, errno);
        return false;
    }
    _r->local_addr.ip = self.sin_addr.s_addr;
    _r->local_addr.port = ntohs(self.sin_port);
    _r->gate_port_of_local = _r->local_addr.port;
    // The socket stays non-blocking: every transfer is one call per readiness event, and a
    // peer that stops reading can never hold a worker.
    return true;
}

bool set_linger(Socket _socket, bool _use, unsigned int _seconds) {
    if (!_use) return true;
    linger l{};
    l.l_onoff = 1;
    l.l_linger = int(_seconds);
    return ::setsockopt(_socket, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
}

bool arm_greeting_write(Epoll_overlapped_tcp* _r, Tcp_header* _greeting) {
    fill_greeting(_greeting, _r->local_addr.port, _r->remote_addr.port, _r->local_name);
    _r->send_len = Tcp_header::get_size();
    if (epoll_arm(gp_relay->epoll_tcp_send, EPOLL_CTL_ADD, c_send_arm, _r) == 0) return true;
    log_socket_failure("adding a connection to the send set", _r->remote_addr.port, errno);
    return false;
}

bool arm_greeting_read(Epoll_overlapped_tcp* _r) {
    _r->recv_len = Tcp_header::get_size();
    if (epoll_arm(gp_relay->epoll_tcp_recv, EPOLL_CTL_ADD, c_recv_arm, _r) == 0) return true;
    log_socket_failure("adding a connection to the receive set", _r->remote_addr.port, errno);
    return false;
}

Greeting_step write_greeting_step(Epoll_overlapped_tcp* _r, const Tcp_header& _greeting) {
    const size_t offset = Tcp_header::get_size() - _r->send_len;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&_greeting);
    const ssize_t n = ::send(_r->socket, bytes + offset, _r->send_len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0 && !would_block(n)) return Greeting_step::failed;
    if (n > 0) {
        _r->send_clk = Vandrel::vd_clock();
        _r->send_len -= size_t(n);
    }
    if (_r->send_len == 0) return Greeting_step::done;
    VD_ASSERT(epoll_arm(gp_relay->epoll_tcp_send, EPOLL_CTL_MOD, c_send_arm, _r) == 0);
    return Greeting_step::pending;
}

Greeting_step read_greeting_step(Epoll_overlapped_tcp* _r, Tcp_header* _greeting) {
    const size_t offset = Tcp_header::get_size() - _r->recv_len;
    auto* bytes = reinterpret_cast<uint8_t*>(_greeting);
    const ssize_t n = ::recv(_r->socket, bytes + offset, _r->recv_len, MSG_DONTWAIT);
    if (n < 1 && !would_block(n)) return Greeting_step::failed;
    if (n > 0) {
        _r->recv_clk = Vandrel::vd_clock();
        _r->recv_len -= size_t(n);
    }
    if (_r->recv_len > 0) {
        VD_ASSERT(epoll_arm(gp_relay->epoll_tcp_recv, EPOLL_CTL_MOD, c_recv_arm, _r) == 0);
        return Greeting_step::pending;
    }
    take_greeting(_greeting, &_r->gate_port_of_local, &_r->remote_addr.id);
    return Greeting_step::done;
}

bool greeting_complete(Greeting_step _step, Epoll_overlapped_tcp* _r,
                       void (*_failed)(Epoll_overlapped_tcp*)) {
    if (_step == Greeting_step::failed) _failed(_r);
    return _step == Greeting_step::done;
}

}  // namespace Quor36
