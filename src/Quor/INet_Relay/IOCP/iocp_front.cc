// The relay's front on Windows: the operations that open and close stubs' and proxies'
// connections, the queuing of outgoing TCP messages, the figures for tests, and the
// once-a-second housekeeping.
#include <algorithm>
#include <vector>

#include <Quor/Counters/traffic_counters.hh>
#include <Quor/INet_Relay/connection_rules.hh>
#include <Quor/INet_Relay/peer_types.hh>
#include <Quor36/quor_counters.hh>

#include "iocp_relay.hh"

namespace Quor36 {

namespace {

Error queue_tcp(Iocp_conn* _r, Token _token, bool _bounded) {
    std::lock_guard<std::recursive_mutex> lock(_r->lock);
    const Packet& pkt = *_token.get_header_packet();
    if (_r->b_disowned) {
        note_message_drop(&_r->drops, pkt, Flow::outgoing, Drop_reason::disowned);
        _token.free();
        return QUOR_ERR_NONE_;
    }
    // A bounded send that does not fit is counted as a drop and returns busy, and unlike the
    // disowned case above its token is not freed here.
    if (_bounded && !_r->fits(Send_queue::message_bytes(_token))) {
        note_message_drop(&_r->drops, pkt, Flow::outgoing, Drop_reason::send_queue_full);
        return QUOR_ERR_BUSY_LOCALHOST_;
    }
    count_message(pkt, Flow::outgoing);
    enqueue_locked(_r, _token);
    return QUOR_ERR_NONE_;
}

// Runs under the map's lock and refreshes send_clk, which the timers compare with session_expired.
// A peer missing from the map gives OBJECT_IS_NOT_EXIST_ and queues nothing.
Error send_on(conn_map_t& _map, std::recursive_mutex& _map_lock, Address _peer, Token _token, Packet* _pkt) {
    std::lock_guard<std::recursive_mutex> lock(_map_lock);
    Iocp_conn* r = find_record(_map, _peer);
    if (r == nullptr) return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    r->send_clk = Vandrel::vd_clock();
    // The map passed in tells the side: server_map carries a client gate port of 0, while the
    // client maps carry the record's gate_port_of_local.
    const bool stub_side = &_map == &gp_iocp->server_map;
    _pkt->set_client_gate_port(stub_side ? 0 : r->gate_port_of_local);
    // Only answers to a proxy sent on a server_map connection skip the queue bound; every other
    // message may be refused with busy.
    return queue_tcp(r, _token, !(stub_side && is_answer_to_proxy(_pkt->get_msg_type())));
}

// map_lock and established must be called with the same flag, so that a map is read under its own
// lock: server_map with server_map_lock, or establish_client_map with client_lock.
std::recursive_mutex& map_lock(bool _server_side) {
    return _server_side ? gp_iocp->server_map_lock : gp_iocp->client_lock;
}

conn_map_t& established(bool _server_side) {
    return _server_side ? gp_iocp->server_map : gp_iocp->establish_client_map;
}

// ---- housekeeping ----------------------------------------------------------------------------

struct Idle_connection {
    Iocp_conn* r;
    bool blocked;
};

// The caller holds the map's lock. Each record is judged under its own lock. Cut records are only
// collected, because erasing inside this range-for would break the iteration; the callers erase
// them afterwards from the returned copy.
std::vector<Idle_connection> beat_or_collect_idle(conn_map_t& _map, vd_clock_t _now) {
    std::vector<Idle_connection> idle;
    for (auto& entry : _map) {
        Iocp_conn* r = entry.second;
        Idle_verdict verdict{};
        {
            std::lock_guard<std::recursive_mutex> lock(r->lock);
            verdict = judge_idle(*r, r->send_progress_clk, r->recv_paused, r->recv_clk, _now,
                                 g_relay_settings.auto_disconnect);
        }
        // Every connection that is not cut gets send_clk set to now and a heartbeat queued on each
        // pass.
        if (verdict.cut) {
            idle.push_back({r, verdict.blocked});
        } else {
            r->send_clk = _now;
            queue_heartbeat(r);
        }
    }
    return idle;
}

// Its receive side sees the end and tears the connection down; a blocked one has its send
// cancelled too.
void cut_off(const Idle_connection& _c) {
    // For a blocked connection, only its send operation is cancelled; cut_off_locked then makes
    // the receive side see the end.
    std::lock_guard<std::recursive_mutex> lock(_c.r->lock);
    if (_c.blocked && _c.r->socket != INVALID_SOCKET)
        ::CancelIoEx(reinterpret_cast<HANDLE>(_c.r->socket), &_c.r->send_op);
    cut_off_locked(_c.r);
}

// A connecting record whose session expired has all its I/O cancelled. Its failed completion then
// ends the connect, so nothing is closed or erased here.
void timer_cancel_connect(vd_clock_t _now) {
    std::lock_guard<std::recursive_mutex> lock(gp_iocp->client_lock);
    for (auto& entry : gp_iocp->connect_map) {
        Iocp_conn* r = entry.second;
        std::lock_guard<std::recursive_mutex> send_lock(r->lock);
        if (r->socket == INVALID_SOCKET || !session_expired(r->send_clk, _now)) continue;
        ::CancelIoEx(reinterpret_cast<HANDLE>(r->socket), nullptr);
    }
}

void timer_shutdown_server(vd_clock_t _now) {
    std::lock_guard<std::recursive_mutex> lock(gp_iocp->server_map_lock);
    // The loop walks the vector returned by beat_or_collect_idle, not the map, so erasing from
    // server_map inside it is allowed.
    for (const Idle_connection& c : beat_or_collect_idle(gp_iocp->server_map, _now)) {
        gp_iocp->server_map.erase(c.r->remote_addr);
        // A server-side connection's stub address is its gate port with ip 0, the same key
        // get_connection_counters passes to get_endpoint_lasting.
        count_silence_disconnect(Address(0, c.r->gate_port_of_local), true);
        notify_connection(c.r, c_mccr_tcp_disconnected_from_client);
        cut_off(c);
        cancel_unacknowledged_of(c.r);
    }
}

void timer_shutdown_client(vd_clock_t _now) {
    std::lock_guard<std::recursive_mutex> lock(gp_iocp->client_lock);
    for (const Idle_connection& c : beat_or_collect_idle(gp_iocp->establish_client_map, _now)) {
        gp_iocp->establish_client_map.erase(c.r->remote_addr);
        count_silence_disconnect(c.r->remote_addr, false);
        cut_off(c);
        let_go_locked(c.r);
    }
}

// An accepted greeting that does not finish, and a closing connection whose peer stopped
// reading: their operations are cancelled, and the failed completion ends them.
void timer_shutdown_unmapped(vd_clock_t _now) {
    // tcp_records_lock is taken before each record's lock, which is the nesting order
    // iocp_relay.hh allows.
    std::lock_guard<std::mutex> lock(gp_iocp->tcp_records_lock);
    for (Iocp_conn* r : gp_iocp->tcp_records) {
        std::lock_guard<std::recursive_mutex> send_lock(r->lock);
        if (r->socket == INVALID_SOCKET || !session_expired(r->send_clk, _now)) continue;
        const bool greeting = r->stage == Stage::init_server;
        // The receive side is done while the queue still holds messages.
        const bool stuck_closing = r->b_recv_closed && r->send_state;
        if (greeting || stuck_closing) ::CancelIoEx(reinterpret_cast<HANDLE>(r->socket), nullptr);
    }
}

}  // namespace

// The listener is requested first on a copy, which request_listen may change. UDP is then opened
// on that result. If UDP fails, the listener and its networks are undone, and *_stub_addr is
// written only on success.
Error add_server(Address* _stub_addr, std::shared_ptr<const Networks> _allowed) {
    if (gp_iocp == nullptr) return QUOR_ERR_NOT_INITIALIZE_;
    Address copy = *_stub_addr;
    Error e = request_listen(&copy, std::move(_allowed));
    if (e != QUOR_ERR_NONE_) return e;
    e = add_udp(copy);
    if (e != QUOR_ERR_NONE_) {
        close_listener(copy.port);
        forget_stub_networks(copy.port);
        return e;
    }
    *_stub_addr = copy;
    return QUOR_ERR_NONE_;
}

// The shutdown runs in the reverse order of add_server. Established server-side connections on
// that local port are handed to end_with_stub but stay in server_map here.
void del_server(Address _stub_addr) {
    if (gp_iocp == nullptr) return;
    del_udp(_stub_addr);
    close_listener(_stub_addr.port);
    forget_stub_networks(_stub_addr.port);
    std::lock_guard<std::recursive_mutex> lock(gp_iocp->server_map_lock);
    for (auto& entry : gp_iocp->server_map)
        if (entry.second->local_addr.port == _stub_addr.port) end_with_stub(entry.second);
}

// Only a setup failure is returned, and it also removes the UDP socket again, outside client_lock.
// A connect refused at once still returns success: the record is parked, and any record it
// displaces is closed.
Error add_client(Address _stub_addr, const char* _proxy_id) {
    if (gp_iocp == nullptr) return QUOR_ERR_NOT_INITIALIZE_;
    Error e = add_udp(_stub_addr);
    if (e != QUOR_ERR_NONE_) return e;
    Error setup = QUOR_ERR_NONE_;
    {
        std::lock_guard<std::recursive_mutex> lock(gp_iocp->client_lock);
        // Any record already parked for this stub is closed before the new record is created.
        if (Iocp_conn* parked = gp_iocp->take_parked(_stub_addr)) close_record(parked);
        Iocp_conn* r = new_client_record(_stub_addr, _proxy_id);
        const Error refused = request_connect(r, &setup);
        if (setup != QUOR_ERR_NONE_) {
            close_record(r);
        } else if (refused != QUOR_ERR_NONE_) {
            if (Iocp_conn* displaced = gp_iocp->park(r)) close_record(displaced);
        }
    }
    if (setup != QUOR_ERR_NONE_) del_udp(_stub_addr);
    return setup;
}

void del_client(Address _stub_addr) {
    if (gp_iocp == nullptr) return;
    del_udp(_stub_addr);
    std::lock_guard<std::recursive_mutex> lock(gp_iocp->client_lock);
    // The established record is disowned rather than closed. When disown reports true, an empty
    // Token is queued and a reader paused for its backlog is woken to see the end.
    if (Iocp_conn* r = find_record(gp_iocp->establish_client_map, _stub_addr)) {
        r->send_clk = Vandrel::vd_clock();
        std::lock_guard<std::recursive_mutex> send_lock(r->lock);
        if (disown(r)) {
            enqueue_locked(r, Token{});
            wake_recv_side_locked(r);
        }
    }
    // This is the case of a connect or greeting in progress.
    if (Iocp_conn* r = find_record(gp_iocp->connect_map, _stub_addr)) {
        // The pending connect or greeting step fails at once and closes the record.
        disown(r);
        std::lock_guard<std::recursive_mutex> send_lock(r->lock);
        if (r->socket != INVALID_SOCKET) ::CancelIoEx(reinterpret_cast<HANDLE>(r->socket), nullptr);
    }
    if (Iocp_conn* parked = gp_iocp->take_parked(_stub_addr)) close_record(parked);
}

Error send_tcp_client(Address _stub_addr, Token _token, Packet* _pkt) {
    // This returns OBJECT_IS_NOT_EXIST_ before initialization, where add_server and add_client
    // return NOT_INITIALIZE_.
    if (gp_iocp == nullptr) return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    return send_on(gp_iocp->establish_client_map, gp_iocp->client_lock, _stub_addr, _token, _pkt);
}

Error send_tcp_server(Address _proxy_addr, Token _token, Packet* _pkt) {
    if (gp_iocp == nullptr) return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    return send_on(gp_iocp->server_map, gp_iocp->server_map_lock, _proxy_addr, _token, _pkt);
}

Port get_gate_port_of_local(Address _stub_addr) {
    if (gp_iocp == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> lock(gp_iocp->client_lock);
    Iocp_conn* r = find_record(gp_iocp->establish_client_map, _stub_addr);
    return r == nullptr ? 0 : r->gate_port_of_local;
}

Queued_bytes get_queued_bytes(Address _peer, bool _server_side) {
    if (gp_iocp == nullptr) return {};
    std::lock_guard<std::recursive_mutex> lock(map_lock(_server_side));
    Iocp_conn* r = find_record(established(_server_side), _peer);
    if (r == nullptr) return {};
    // The record's lock is nested inside the map lock, following the header's order.
    std::lock_guard<std::recursive_mutex> send_lock(r->lock);
    return {r->queued_bytes, r->queued_peak, r->backlog->bytes(), r->backlog->peak(), r->recv_paused};
}

Drop_counts get_connection_drops(Address _peer, bool _server_side) {
    if (gp_iocp == nullptr) return {};
    std::lock_guard<std::recursive_mutex> lock(map_lock(_server_side));
    Iocp_conn* r = find_record(established(_server_side), _peer);
    return r == nullptr ? Drop_counts{} : r->drops.snapshot();
}

// Every match is counted, even past _capacity, but only the first _capacity rows are filled, and a
// null _rows_ only counts. For example, with capacity 2 and 3 matches, 2 rows are written and 3 is
// returned. A _port of 0 matches every connection, with server-side connections listed first.
size_t get_connection_counters(Port _port, Connection_counters* _rows_, size_t _capacity) {
    if (gp_iocp == nullptr) return 0;
    size_t found = 0;
    for (bool server_side : {true, false}) {
        std::lock_guard<std::recursive_mutex> lock(map_lock(server_side));
        for (auto& entry : established(server_side)) {
            Iocp_conn* r = entry.second;
            const Address stub = server_side ? Address(0, r->gate_port_of_local) : r->remote_addr;
            if (_port != 0 && stub.port != _port) continue;
            if (found < _capacity && _rows_ != nullptr) {
                Connection_counters& row = _rows_[found];
                row = Connection_counters{};
                row.peer_ip = r->remote_addr.ip;
                row.peer_port = r->remote_addr.port;
                row.stub_port = stub.port;
                row.server_side = server_side;
                {
                    std::lock_guard<std::recursive_mutex> send_lock(r->lock);
                    row.send_queue_bytes = r->queued_bytes;
                    row.recv_backlog_bytes = r->backlog->bytes();
                }
                const Endpoint_lasting lasting = get_endpoint_lasting(stub, server_side);
                row.reconnects = lasting.reconnects;
                row.silence_disconnects = lasting.silence_disconnects;
                const Drop_counts drops = r->drops.snapshot();
                std::copy(drops.by_reason.begin(), drops.by_reason.end(), row.dropped);
            }
            ++found;
        }
    }
    return found;
}

// Connecting records are checked first, then established server and client connections, then
// records in no map. Every check uses the same now.
void inet_interval_event() {
    if (gp_iocp == nullptr) return;
    const vd_clock_t now = Vandrel::vd_clock();
    timer_cancel_connect(now);
    timer_shutdown_server(now);
    timer_shutdown_client(now);
    timer_shutdown_unmapped(now);
}

}  // namespace Quor36
