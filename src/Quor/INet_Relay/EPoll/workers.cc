// The five relay workers: each waits on its own epoll set (the send workers for a batch of
// events, the others for one at a time) and runs the step that fits each record's stage and the
// reported events.
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <stdexcept>

#include <Quor/quor_log.hh>
#include <Vandrel/vd_assert.hh>

#include "record_reclaim.hh"
#include "relay_steps.hh"
#include "send_ready.hh"

namespace Quor36 {

namespace {

constexpr uint32_t c_err_hup = EPOLLERR | EPOLLHUP;

// Events a worker takes from one wait: one for the workers whose steps may take long or must
// stay fair between sockets by themselves (init, receive), a batch for the send workers, so that
// one wake-up flushes every connection that became writable meanwhile instead of one each.
constexpr int c_single_event = 1;
constexpr int c_send_events_per_wakeup = 64;

// Waits for the next events; how many there are (none when it only looked: _ready_list, the
// TCP send worker's ready list holds connections). A null record among them is the stop request.
int next_events(Relay_worker _worker, int _epoll, epoll_event* _ev, int _max, bool _ready_list) {
    for (;;) {
        // Done with the events before, all of them: see record_reclaim.hh.
        note_worker_pass(_worker);
        const int timeout = _ready_list ? send_ready_wait_timeout() : -1;
        const int n = ::epoll_wait(_epoll, _ev, _max, timeout);
        if (n == -1 && errno == EINTR) continue;
        if (n < 0 || (n == 0 && timeout < 0)) throw std::runtime_error("epoll_wait");
        return n;
    }
}

// Each event of a wake-up runs to its end before the next; a record an event names is held by
// its armed registration (one-shot) until that event's step lets it go, so the steps of the
// events before it cannot free it. _ready_list: after the events of each wake-up, the worker
// writes the connections on the ready list (send_ready.hh), which holds them the same way.
template <typename Dispatch>
void run_worker(Relay_worker _worker, int _epoll, int _max_events, Dispatch _dispatch,
                bool _ready_list = false) {
    try {
        epoll_event events[c_send_events_per_wakeup];
        const int max = _max_events < c_send_events_per_wakeup ? _max_events : c_send_events_per_wakeup;
        for (;;) {
            const int n = next_events(_worker, _epoll, events, max, _ready_list);
            for (int i = 0; i < n; ++i) {
                auto* rec = static_cast<Epoll_overlapped*>(events[i].data.ptr);
                if (rec == nullptr) return;                   // the stop request
                if (rec == &gp_relay->wake_record) continue;  // only there to make the worker pass
                if (is_send_ready_wake(rec)) {
                    clear_send_ready_wake();
                    continue;
                }
                rec->arm_seq.load(std::memory_order_acquire);
                _dispatch(rec, events[i].events);
            }
            if (_ready_list) write_listed_connections();
        }
    } catch (const std::exception& e) {
        log_line(Log_kind::error, "relay worker: %s\n", e.what());
        assert(false);
        std::abort();
    } catch (...) {
        assert(false);
        std::abort();
    }
}

int socket_error(Socket _s) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(_s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

// A connecting socket: a pending error or a hang-up fails the connect, writability without
// either completes it, anything else leaves the registration as it is.
void dispatch_connecting(Epoll_overlapped_tcp* _r, uint32_t _events) {
    if ((_events & c_err_hup) != 0 || socket_error(_r->socket) != 0) {
        failed_connect_init(_r);
    } else if ((_events & EPOLLOUT) != 0) {
        completed_connect(_r);
    }
}

void dispatch_tcp_init(Epoll_overlapped* _rec, uint32_t _events) {
    if (_rec->type == c_socket_listener) {
        if ((_events & c_err_hup) == 0) accept(_rec);
    } else if (_rec->type == c_socket_init_client) {
        dispatch_connecting(static_cast<Epoll_overlapped_tcp*>(_rec), _events);
    }
}

// What the TCP receive and send workers do with a connection, by its stage: the step for an
// error or hang-up event, and the step for a ready socket.
struct Tcp_steps {
    void (*on_error)(Epoll_overlapped_tcp*);
    void (*on_ready)(Epoll_overlapped_tcp*);
};

Tcp_steps recv_steps(enum_socket_type _stage) {
    switch (_stage) {
        case c_socket_init_client:
            return {failed_connect_init, read_client_greeting};
        case c_socket_init_server:
            return {failed_server_init, read_server_greeting};
        case c_socket_client:
            return {lose_client, read_tcp};
        case c_socket_server:
            return {shutdown_server, read_tcp};
        default:
            return {nullptr, nullptr};
    }
}

Tcp_steps send_steps(enum_socket_type _stage) {
    switch (_stage) {
        case c_socket_init_client:
            return {failed_connect_init, write_client_greeting};
        case c_socket_init_server:
            return {failed_server_init, write_server_greeting};
        case c_socket_client:
        case c_socket_server:
            return {failed_write_tcp, write_tcp};
        default:
            return {nullptr, nullptr};
    }
}

// Only connections are registered in the TCP receive and send sets.
void dispatch_tcp(const Tcp_steps& _steps, Epoll_overlapped* _rec, uint32_t _events) {
    VD_ASSERT(_steps.on_ready != nullptr);
    auto* r = static_cast<Epoll_overlapped_tcp*>(_rec);
    if ((_events & c_err_hup) != 0) {
        _steps.on_error(r);
    } else {
        _steps.on_ready(r);
    }
}

void dispatch_tcp_recv(Epoll_overlapped* _rec, uint32_t _events) {
    dispatch_tcp(recv_steps(_rec->type.load()), _rec, _events);
}

void dispatch_tcp_send(Epoll_overlapped* _rec, uint32_t _events) {
    dispatch_tcp(send_steps(_rec->type.load()), _rec, _events);
}

// An ICMP error from a peer (port unreachable, say) shows up as EPOLLERR on a UDP socket: it is
// read and cleared, and the socket goes on.
void dispatch_udp_recv(Epoll_overlapped* _rec, uint32_t) {
    VD_ASSERT(_rec->type == c_socket_udp);
    read_udp_datagram(static_cast<Epoll_overlapped_ex*>(_rec));
}

void dispatch_udp_send(Epoll_overlapped* _rec, uint32_t _events) {
    VD_ASSERT(_rec->type == c_socket_udp);
    auto* r = static_cast<Epoll_overlapped_ex*>(_rec);
    if ((_events & EPOLLERR) != 0) {
        std::lock_guard<std::recursive_mutex> lock(r->send_queue_lock);
        if (r->socket >= 0) socket_error(r->socket);
    }
    if ((_events & EPOLLOUT) != 0) write_udp_datagrams(r);
}

}  // namespace

void epoll_thread_tcp_init_entry() {
    run_worker(c_worker_tcp_init, gp_relay->epoll_tcp_init, c_single_event, dispatch_tcp_init);
}
void epoll_thread_tcp_recv_entry() {
    run_worker(c_worker_tcp_recv, gp_relay->epoll_tcp_recv, c_single_event, dispatch_tcp_recv);
}
void epoll_thread_tcp_send_entry() {
    run_worker(c_worker_tcp_send, gp_relay->epoll_tcp_send, c_send_events_per_wakeup, dispatch_tcp_send,
               true);
}
void epoll_thread_udp_recv_entry() {
    run_worker(c_worker_udp_recv, gp_relay->epoll_udp_recv, c_single_event, dispatch_udp_recv);
}
void epoll_thread_udp_send_entry() {
    run_worker(c_worker_udp_send, gp_relay->epoll_udp_send, c_send_events_per_wakeup, dispatch_udp_send);
}

}  // namespace Quor36
