// The relay's front: start and stop, the operations that open and close stubs' and proxies'
// connections, and the queuing of outgoing TCP messages.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <Quor/Counters/traffic_counters.hh>
#include <Quor/INet_Relay/peer_types.hh>
#include <Vandrel/vd_assert.hh>
#include <Vandrel/vd_thread.hh>

#include "record_reclaim.hh"
#include "relay_steps.hh"
#include "send_ready.hh"

namespace Quor36 {

namespace {

void build_heartbeat() {
    gp_relay->heartbeat_token = Token{};
    gp_relay->heartbeat_token.alloc_header_force();
    gp_relay->heartbeat_pkt = gp_relay->heartbeat_token.get_header_packet();
    gp_relay->heartbeat_pkt->initialize_packet(QUOR_LOCAL_HOST_, Vandrel::zclk,
                                               std::numeric_limits<double>::max());
    gp_relay->heartbeat_pkt->src = Address(0, 0);
    gp_relay->heartbeat_pkt->dst = Address(0, 0);
    gp_relay->heartbeat_pkt->initialize_header(0, 0, EMsg::null, 0, QUOR_ERR_NONE_);
}

void close_epoll(int* _epoll) {
    VD_ASSERT(::close(*_epoll) == 0);
    *_epoll = -1;
}

// Wakes the worker of a set with a null record, then joins it.
void stop_worker(int _epoll, Socket _waker, std::thread*& _thread) {
    if (_epoll < 0) return;
    VD_ASSERT(epoll_arm(_epoll, EPOLL_CTL_ADD, _waker, EPOLLOUT, nullptr) == 0);
    Vandrel::vd_delete_join_thread(_thread);
}

// Records in no map: accepted greetings and closing connections.
void delete_unmapped_records() {
    for (;;) {
        Epoll_overlapped_tcp* r = nullptr;
        {
            std::lock_guard<std::mutex> lock(gp_relay->tcp_records_lock);
            if (gp_relay->tcp_records.empty()) return;
            r = *gp_relay->tcp_records.begin();
        }
        delete_overlapped(r);
    }
}

// _bounded: the message is refused when it does not fit the connection's queue. Only a stub's
// answers to requests it has read go unbounded: they are held in check by the receive side,
// which stops reading while the queue is over its limit.
Error queue_tcp(Epoll_overlapped_tcp* _r, Token _token, bool _bounded) {
    std::lock_guard<std::recursive_mutex> lock(_r->send_queue_lock);
    const Packet& pkt = *_token.get_header_packet();
    if (_r->b_disowned) {
        note_message_drop(&_r->drops, pkt, Flow::outgoing, Drop_reason::disowned);
        _token.free();
        return QUOR_ERR_NONE_;
    }
    if (_bounded && !_r->fits(Send_queue::message_bytes(_token))) {
        note_message_drop(&_r->drops, pkt, Flow::outgoing, Drop_reason::send_queue_full);
        return QUOR_ERR_BUSY_LOCALHOST_;
    }
    count_message(pkt, Flow::outgoing);  // before the send worker may take and free it
    enqueue_locked(_r, _token);
    return QUOR_ERR_NONE_;
}

}  // namespace

Error initialize_inet(send_sdk_t* _send_sdk) {
    gp_relay = new Epoll_relay(_send_sdk);
    build_heartbeat();
    g_relay_settings = read_relay_settings();
    gp_relay->udp_backlog = new Recv_backlog(g_relay_settings.recv_backlog_limit, nullptr, nullptr);
    for (int* e : {&gp_relay->epoll_tcp_init, &gp_relay->epoll_tcp_recv, &gp_relay->epoll_tcp_send,
                   &gp_relay->epoll_udp_recv, &gp_relay->epoll_udp_send}) {
        *e = ::epoll_create1(EPOLL_CLOEXEC);
        VD_ASSERT(*e >= 0);
    }
    open_wake_descriptor();
    open_send_ready();
    gp_relay->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return QUOR_ERR_NONE_;
}

Error start_inet() {
    gp_relay->epoll_thread_udp_recv = new std::thread(epoll_thread_udp_recv_entry);
    gp_relay->epoll_thread_udp_send = new std::thread(epoll_thread_udp_send_entry);
    gp_relay->epoll_thread_tcp_init = new std::thread(epoll_thread_tcp_init_entry);
    gp_relay->epoll_thread_tcp_recv[0] = new std::thread(epoll_thread_tcp_recv_entry);
    gp_relay->epoll_thread_tcp_send[0] = new std::thread(epoll_thread_tcp_send_entry);
    return QUOR_ERR_NONE_;
}

void stop_inet() {
    const Socket waker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    VD_ASSERT(waker >= 0);
    stop_worker(gp_relay->epoll_tcp_init, waker, gp_relay->epoll_thread_tcp_init);
    stop_worker(gp_relay->epoll_udp_recv, waker, gp_relay->epoll_thread_udp_recv);
    stop_worker(gp_relay->epoll_udp_send, waker, gp_relay->epoll_thread_udp_send);
    stop_worker(gp_relay->epoll_tcp_recv, waker, gp_relay->epoll_thread_tcp_recv[0]);
    stop_worker(gp_relay->epoll_tcp_send, waker, gp_relay->epoll_thread_tcp_send[0]);
    ::close(waker);
}

void finalize_inet() {
    VD_ASSERT(gp_relay->epoll_tcp_init >= 0 && gp_relay->epoll_tcp_recv >= 0 &&
              gp_relay->epoll_tcp_send >= 0);
    VD_ASSERT(gp_relay->epoll_udp_recv >= 0 && gp_relay->epoll_udp_send >= 0);
    // The processor is gone by now: what is still queued is released, not bounced.
    gp_relay->send_sdk = nullptr;
    close_epoll(&gp_relay->epoll_tcp_send);
    close_epoll(&gp_relay->epoll_tcp_recv);
    close_epoll(&gp_relay->epoll_tcp_init);
    close_epoll(&gp_relay->epoll_udp_send);
    close_epoll(&gp_relay->epoll_udp_recv);
    udp_finalize();
    {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->listen_map_lock);
        while (!gp_relay->listen_records.empty())
            close_listener(gp_relay->listen_records.begin()->first);
    }
    free_retired_records();  // the workers are gone: nothing holds them
    close_wake_descriptor();
    close_send_ready();
    {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
        clear_tcp_map(&gp_relay->establish_client_map);
        clear_tcp_map(&gp_relay->connect_map);
        clear_tcp_map(&gp_relay->connect_fail_map);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->establish_server_map_lock);
        clear_tcp_map(&gp_relay->establish_server_map);
    }
    delete_unmapped_records();
    gp_relay->udp_backlog->detach();  // freed by the last release, if a datagram is still held somewhere
    gp_relay->udp_backlog = nullptr;
    gp_relay->heartbeat_token.free();
    gp_relay->heartbeat_pkt = nullptr;
    if (gp_relay->spare_fd >= 0) ::close(gp_relay->spare_fd);
    delete gp_relay;
    gp_relay = nullptr;
}

Error add_server(Address* _stub_addr, std::shared_ptr<const Networks> _allowed) {
    if (gp_relay == nullptr) return QUOR_ERR_NOT_INITIALIZE_;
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

void del_server(Address _stub_addr) {
    if (gp_relay == nullptr) return;
    del_udp(_stub_addr);
    // First the listener, then the established connections: a greeting finishing meanwhile
    // sees the one or is among the other (write_server_greeting).
    close_listener(_stub_addr.port);
    forget_stub_networks(_stub_addr.port);
    std::lock_guard<std::recursive_mutex> lock(gp_relay->establish_server_map_lock);
    for (auto& entry : gp_relay->establish_server_map)
        if (entry.second->local_addr.port == _stub_addr.port) end_with_stub(entry.second);
}

Error add_client(Address _stub_addr, const char* _proxy_id) {
    if (gp_relay == nullptr) return QUOR_ERR_NOT_INITIALIZE_;
    Error e = add_udp(_stub_addr);
    if (e != QUOR_ERR_NONE_) return e;
    Error setup = QUOR_ERR_NONE_;
    {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
        if (Epoll_overlapped_tcp* parked = gp_relay->take_parked(_stub_addr)) delete_overlapped(parked);
        Epoll_overlapped_tcp* r = new_client_record(_stub_addr, _proxy_id);
        const Error refused = request_connect(r, &setup);
        if (setup != QUOR_ERR_NONE_) {
            delete_overlapped(r);
        } else if (refused != QUOR_ERR_NONE_) {
            if (Epoll_overlapped_tcp* displaced = gp_relay->park(r)) delete_overlapped(displaced);
        }
    }
    if (setup != QUOR_ERR_NONE_) del_udp(_stub_addr);
    return setup;
}

// The proxy lets go of the record it owns, whichever stage it is in (tcp_client.cc): from here
// on nothing of it reaches the processor.
void del_client(Address _stub_addr) {
    if (gp_relay == nullptr) return;
    del_udp(_stub_addr);
    std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
    if (Epoll_overlapped_tcp* r = find_record(gp_relay->establish_client_map, _stub_addr)) {
        r->send_clk = Vandrel::vd_clock();
        std::lock_guard<std::recursive_mutex> send_lock(r->send_queue_lock);
        if (disown(r)) {
            enqueue_locked(r, Token{});  // shuts the write side once what is queued has gone
            // Nothing it reads goes up any more: a receive side paused for its backlog reads on
            // to see the end.
            wake_recv_side_locked(r);
        }
    }
    if (Epoll_overlapped_tcp* r = find_record(gp_relay->connect_map, _stub_addr)) {
        // Closed by whichever step of the connect or greeting comes next; the shutdown makes
        // that step come at once (a connect still in progress is aborted).
        disown(r);
        std::lock_guard<std::recursive_mutex> send_lock(r->send_queue_lock);
        if (r->socket >= 0) ::shutdown(r->socket, SHUT_RDWR);
    }
    if (Epoll_overlapped_tcp* parked = gp_relay->take_parked(_stub_addr)) delete_overlapped(parked);
}

namespace {

// The one way a message joins an established connection's queue, from either side.
Error send_on(establish_map_t& _map, std::recursive_mutex& _map_lock, Address _peer, Token _token,
              Packet* _pkt) {
    std::lock_guard<std::recursive_mutex> lock(_map_lock);
    Epoll_overlapped_tcp* r = find_record(_map, _peer);
    if (r == nullptr) return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    r->send_clk = Vandrel::vd_clock();
    const bool stub_side = &_map == &gp_relay->establish_server_map;
    // A proxy names its connection in every message; a stub never does.
    _pkt->set_client_gate_port(stub_side ? 0 : r->gate_port_of_local);
    return queue_tcp(r, _token, !(stub_side && is_answer_to_proxy(_pkt->get_msg_type())));
}

}  // namespace

Error send_tcp_client(Address _stub_addr, Token _token, Packet* _pkt) {
    if (gp_relay == nullptr) return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    return send_on(gp_relay->establish_client_map, gp_relay->client_lock, _stub_addr, _token, _pkt);
}

Error send_tcp_server(Address _proxy_addr, Token _token, Packet* _pkt) {
    if (gp_relay == nullptr) return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    return send_on(gp_relay->establish_server_map, gp_relay->establish_server_map_lock, _proxy_addr, _token,
                   _pkt);
}

Queued_bytes get_queued_bytes(Address _peer, bool _server_side) {
    if (gp_relay == nullptr) return {};
    std::lock_guard<std::recursive_mutex> map_lock(_server_side ? gp_relay->establish_server_map_lock
                                                                : gp_relay->client_lock);
    Epoll_overlapped_tcp* r =
        find_record(_server_side ? gp_relay->establish_server_map : gp_relay->establish_client_map, _peer);
    if (r == nullptr) return {};
    std::lock_guard<std::recursive_mutex> lock(r->send_queue_lock);
    return {r->queued_bytes, r->queued_peak, r->backlog->bytes(), r->backlog->peak(), r->recv_paused};
}

Drop_counts get_connection_drops(Address _peer, bool _server_side) {
    if (gp_relay == nullptr) return {};
    std::lock_guard<std::recursive_mutex> map_lock(_server_side ? gp_relay->establish_server_map_lock
                                                                : gp_relay->client_lock);
    Epoll_overlapped_tcp* r =
        find_record(_server_side ? gp_relay->establish_server_map : gp_relay->establish_client_map, _peer);
    return r == nullptr ? Drop_counts{} : r->drops.snapshot();
}

namespace {

// Appends a row for each connection of _map whose stub port is _port (0: every one) while there
// is room; returns how many there are.
size_t copy_connections(establish_map_t& _map, bool _server_side, Port _port, Connection_counters* _rows_,
                        size_t _capacity, size_t _found) {
    for (auto& entry : _map) {
        Epoll_overlapped_tcp* r = entry.second;
        const Address stub = _server_side ? Address(0, r->gate_port_of_local) : r->remote_addr;
        if (_port != 0 && stub.port != _port) continue;
        if (_found < _capacity && _rows_ != nullptr) {
            Connection_counters& row = _rows_[_found];
            row = Connection_counters{};
            row.peer_ip = r->remote_addr.ip;
            row.peer_port = r->remote_addr.port;
            row.stub_port = stub.port;
            row.server_side = _server_side;
            {
                std::lock_guard<std::recursive_mutex> lock(r->send_queue_lock);
                row.send_queue_bytes = r->queued_bytes;
                row.recv_backlog_bytes = r->backlog->bytes();
            }
            const Endpoint_lasting lasting = get_endpoint_lasting(stub, _server_side);
            row.reconnects = lasting.reconnects;
            row.silence_disconnects = lasting.silence_disconnects;
            const Drop_counts drops = r->drops.snapshot();
            std::copy(drops.by_reason.begin(), drops.by_reason.end(), row.dropped);
        }
        ++_found;
    }
    return _found;
}

}  // namespace

size_t get_connection_counters(Port _port, Connection_counters* _rows_, size_t _capacity) {
    if (gp_relay == nullptr) return 0;
    size_t found = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->establish_server_map_lock);
        found = copy_connections(gp_relay->establish_server_map, true, _port, _rows_, _capacity, found);
    }
    std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
    return copy_connections(gp_relay->establish_client_map, false, _port, _rows_, _capacity, found);
}

Port get_gate_port_of_local(Address _stub_addr) {
    if (gp_relay == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
    Epoll_overlapped_tcp* r = find_record(gp_relay->establish_client_map, _stub_addr);
    return r == nullptr ? 0 : r->gate_port_of_local;
}

}  // namespace Quor36
