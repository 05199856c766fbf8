// The once-a-second housekeeping: connect and greeting time-outs, a heartbeat on every
// established connection, and the closing of connections that have gone silent.
#include <sys/socket.h>

#include <limits>
#include <vector>

#include "record_reclaim.hh"
#include "relay_steps.hh"

namespace Quor36 {

namespace {

bool expired(vd_clock_t _since, vd_clock_t _now) {
    return _since + SESSION_LIMIT_ < _now;
}

void timer_cancel_connect(vd_clock_t _now) {
    std::lock_guard<std::recursive_mutex> lock(g_client_lock);
    for (auto& entry : g_connect_map) {
        Epoll_overlapped_tcp* r = entry.second;
        if (r->socket < 0 || !expired(r->send_clk, _now)) continue;
        ::shutdown(r->socket, SHUT_RDWR);
        epoll_arm(epoll_tcp_init, EPOLL_CTL_MOD, EPOLLIN | EPOLLOUT | EPOLLONESHOT | EPOLLET, r);
    }
}

// The returns a silent proxy never acknowledged become cancels for their stub.
void drain_ack_wait_q(Epoll_overlapped_tcp* _r) {
    for (;;) {
        Token entry;
        {
            std::lock_guard<std::recursive_mutex> lock(_r->ack_wait_q_lock);
            if (_r->ack_wait_q.empty()) return;
            entry = _r->ack_wait_q.front();
            _r->ack_wait_q.pop_front();
        }
        // A copy: the entry shares its header block with the return, which may still be queued.
        Packet bounced = *entry.get_header_packet();
        if (bounced.backward_error_switch(QUOR_ERR_DISCONNECTED_TCP_)) {
            Token t;
            t.alloc_header_force();
            *t.get_header_packet() = bounced;
            deliver_to_processor(t);
        }
        entry.free();
    }
}

// Every established connection gets its heartbeat, except those silent for too long (when the
// setting asks for it), which are returned for closing. The caller holds the map's lock.
std::vector<Epoll_overlapped_tcp*> beat_or_collect_silent(establish_map_t& _map, vd_clock_t _now) {
    std::vector<Epoll_overlapped_tcp*> silent;
    for (auto& entry : _map) {
        Epoll_overlapped_tcp* r = entry.second;
        if (g_auto_disconnect && expired(r->recv_clk, _now)) {
            silent.push_back(r);
        } else {
            r->send_clk = _now;
            request_send_hearbeat(r);
        }
    }
    return silent;
}

void timer_shutdown_server(vd_clock_t _now) {
    std::lock_guard<std::recursive_mutex> lock(g_establish_server_map_lock);
    for (Epoll_overlapped_tcp* r : beat_or_collect_silent(g_establish_server_map, _now)) {
        g_establish_server_map.erase(r->remote_addr);
        ::shutdown(r->socket, SHUT_RD);  // the receive side ends and tears the connection down
        drain_ack_wait_q(r);
    }
}

void timer_shutdown_client(vd_clock_t _now) {
    std::lock_guard<std::recursive_mutex> lock(g_client_lock);
    for (Epoll_overlapped_tcp* r : beat_or_collect_silent(g_establish_client_map, _now)) {
        g_establish_client_map.erase(r->remote_addr);
        ::shutdown(r->socket, SHUT_RD);
    }
}

// Connections that sit in no map: an accepted greeting that does not finish, and a closing
// connection whose peer stopped reading what is still queued. Shutting them down makes their
// pending step fail, and that step destroys them.
void timer_shutdown_unmapped(vd_clock_t _now) {
    std::lock_guard<std::mutex> lock(g_tcp_records_lock);
    for (Epoll_overlapped_tcp* r : g_tcp_records) {
        std::lock_guard<std::recursive_mutex> send_lock(r->send_queue_lock);
        if (r->socket < 0 || !expired(r->send_clk, _now)) continue;
        const bool greeting = r->type == c_socket_init_server;
        const bool stuck_closing = r->b_recv_closed && r->send_state;
        if (greeting || stuck_closing) ::shutdown(r->socket, SHUT_RDWR);
    }
}

}  // namespace

void inet_interval_event() {
    const vd_clock_t now = Vandrel::vd_clock();
    timer_cancel_connect(now);
    timer_shutdown_server(now);
    timer_shutdown_client(now);
    timer_shutdown_unmapped(now);
    reclaim_retired_records();
}

}  // namespace Quor36
