// The once-a-second housekeeping: connect and greeting time-outs, a heartbeat on every
// established connection, the closing of connections whose peer has gone silent, and the
// freeing of closed listener and UDP records.
#include <sys/socket.h>

#include <vector>

#include <Quor/Counters/traffic_counters.hh>
#include <Quor/INet_Relay/connection_messages.hh>
#include <Quor/INet_Relay/connection_rules.hh>

#include "record_reclaim.hh"
#include "relay_steps.hh"

namespace Quor36 {

namespace {

// The shutdown makes the pending step of a connect or a greeting fail, and that step parks the
// record. A greeting's socket has already left the init set, so the re-arm there, which wakes a
// connect still in progress, fails for it; that failure is expected and not looked at.
void timer_cancel_connect(vd_clock_t _now) {
    std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
    for (auto& entry : gp_relay->connect_map) {
        Epoll_overlapped_tcp* r = entry.second;
        if (r->socket < 0 || !session_expired(r->send_clk, _now)) continue;
        ::shutdown(r->socket, SHUT_RDWR);
        epoll_arm(gp_relay->epoll_tcp_init, EPOLL_CTL_MOD, EPOLLIN | EPOLLOUT | EPOLLONESHOT | EPOLLET, r);
    }
}

// The returns a silent proxy never acknowledged become cancels for their stub.
void drain_ack_wait_q(Epoll_overlapped_tcp* _r) {
    cancel_unacknowledged(_r, deliver_to_processor);
}

struct Idle_connection {
    Epoll_overlapped_tcp* r;
    bool blocked;
};

// Every established connection gets its heartbeat, except the idle ones (judge_idle in
// connection_rules.hh), which are returned for closing. The caller holds the map's lock.
std::vector<Idle_connection> beat_or_collect_idle(establish_map_t& _map, vd_clock_t _now) {
    std::vector<Idle_connection> idle;
    for (auto& entry : _map) {
        Epoll_overlapped_tcp* r = entry.second;
        Idle_verdict verdict{};
        {
            std::lock_guard<std::recursive_mutex> lock(r->send_queue_lock);
            verdict = judge_idle(*r, r->send_progress_clk, r->recv_paused, r->recv_clk, _now,
                                 g_relay_settings.auto_disconnect);
        }
        if (verdict.cut) {
            idle.push_back({r, verdict.blocked});
        } else {
            r->send_clk = _now;
            queue_heartbeat(r);
        }
    }
    return idle;
}

// Its receive side then sees the end and tears the connection down (woken first if it had
// paused reading). A blocked connection is shut in both directions, so that its stuck send
// ends too.
void cut_off(const Idle_connection& _c) {
    std::lock_guard<std::recursive_mutex> lock(_c.r->send_queue_lock);
    ::shutdown(_c.r->socket, _c.blocked ? SHUT_RDWR : SHUT_RD);
    wake_recv_side_locked(_c.r);
}

// The loss is reported here, in the hold that takes the connection out of the map: the receive
// side that tears it down later finds it gone and stays silent, and without this message the
// stub would keep the proxy (its links, its name) for good. The drain hands cancels to the
// processor under establish_server_map_lock (allowed: the processor only queues them).
void timer_shutdown_server(vd_clock_t _now) {
    std::lock_guard<std::recursive_mutex> lock(gp_relay->establish_server_map_lock);
    for (const Idle_connection& c : beat_or_collect_idle(gp_relay->establish_server_map, _now)) {
        gp_relay->establish_server_map.erase(c.r->remote_addr);
        count_silence_disconnect(Address(0, c.r->gate_port_of_local), true);
        notify_connection(c.r, c_mccr_tcp_disconnected_from_client);
        cut_off(c);
        drain_ack_wait_q(c.r);
    }
}

// The loss is reported here, in the hold that takes the connection out of the map, as on every
// other way a client connection leaves it (let_go_locked).
void timer_shutdown_client(vd_clock_t _now) {
    std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
    for (const Idle_connection& c : beat_or_collect_idle(gp_relay->establish_client_map, _now)) {
        gp_relay->establish_client_map.erase(c.r->remote_addr);
        count_silence_disconnect(c.r->remote_addr, false);
        cut_off(c);
        let_go_locked(c.r);
    }
}

// Connections that sit in no map: an accepted greeting that does not finish, and a closing
// connection whose peer stopped reading what is still queued. Shutting them down makes their
// pending step fail, and that step destroys them.
void timer_shutdown_unmapped(vd_clock_t _now) {
    std::lock_guard<std::mutex> lock(gp_relay->tcp_records_lock);
    for (Epoll_overlapped_tcp* r : gp_relay->tcp_records) {
        std::lock_guard<std::recursive_mutex> send_lock(r->send_queue_lock);
        if (r->socket < 0 || !session_expired(r->send_clk, _now)) continue;
        const bool greeting = r->type == c_socket_init_server;
        const bool stuck_closing = r->b_recv_closed && r->send_state;
        if (greeting || stuck_closing) ::shutdown(r->socket, SHUT_RDWR);
    }
}

}  // namespace

void inet_interval_event() {
    if (gp_relay == nullptr) return;
    const vd_clock_t now = Vandrel::vd_clock();
    timer_cancel_connect(now);
    timer_shutdown_server(now);
    timer_shutdown_client(now);
    timer_shutdown_unmapped(now);
    reclaim_retired_records();
}

}  // namespace Quor36
