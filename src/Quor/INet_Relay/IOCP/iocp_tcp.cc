// TCP on the completion port, both sides: the listener (AcceptEx), the connect (ConnectEx), the
// greeting, the established connection's receive and send operations, and the teardown.
#include <algorithm>

#include <Quor/Counters/traffic_counters.hh>
#include <Quor/INet_Relay/connection_messages.hh>
#include <Quor/INet_Relay/connection_rules.hh>
#include <Quor/INet_Relay/hand_up.hh>
#include <Quor/INet_Relay/interface_scope.hh>
#include <Quor/INet_Relay/peer_types.hh>
#include <Quor/INet_Relay/received_messages.hh>
#include <Quor/quor_log.hh>
#include <Vandrel/vd_assert.hh>

#include "iocp_relay.hh"

namespace Quor36 {

namespace {

// Converts the port of a Winsock address from network to host byte order, the order every Address
// field here holds.
Port port_of(const sockaddr_in& _a) {
    return ntohs(_a.sin_port);
}

// ---- the record's end ------------------------------------------------------------------------

void close_conn(Iocp_conn* _r) {
    close_record(_r);
}

// ---- receive and send operations -------------------------------------------------------------

// One WSARecv of _len bytes at _at. Under the record's lock. False when nothing was begun.
bool post_recv_locked(Iocp_conn* _r, uint8_t* _at, size_t _len) {
    // When begin_op refuses, no receive is posted and callers take the failure path. recv_op is
    // cleared because the same OVERLAPPED is reused for every receive, and recv_flags is zeroed
    // because WSARecv reads the flags as input as well as writing them.
    if (!begin_op(_r)) return false;
    _r->recv_op.clear();
    WSABUF buf{ULONG(_len), reinterpret_cast<char*>(_at)};
    _r->recv_flags = 0;
    end_call(&_r->recv_op, ::WSARecv(_r->socket, &buf, 1, nullptr, &_r->recv_flags, &_r->recv_op, nullptr));
    return true;
}

// The next read of an established connection, where the framing wants it.
bool post_frame_recv_locked(Iocp_conn* _r) {
    // The region chosen here is kept in recv_target so that conn_recv_done can credit the
    // completed byte count to the same region through took().
    _r->recv_target = _r->target(_r->recv_token.has_data());
    return post_recv_locked(_r, _r->recv_target.at, _r->recv_target.room);
}

// Sends the first _count entries of send_bufs. send_posted stays true until greeting_send_done or
// conn_send_done clears it, and while it is set, enqueue_locked posts no second send.
bool post_send_bufs_locked(Iocp_conn* _r, DWORD _count) {
    if (!begin_op(_r)) return false;
    _r->send_op.clear();
    _r->send_posted = true;
    end_call(&_r->send_op, ::WSASend(_r->socket, _r->send_bufs, _count, nullptr, 0, &_r->send_op, nullptr));
    return true;
}

// ---- the greeting ----------------------------------------------------------------------------

bool set_connection_options(Iocp_conn* _r, bool _nagle_off, bool _linger, unsigned _linger_time) {
    // Turns Nagle off and sets linger as asked, then reads the address the system actually bound.
    // It becomes local_addr and the first value of gate_port_of_local, which take_greeting may
    // later replace. The linger time is clamped because l_linger is a u_short: 70000 seconds
    // becomes 65535.
    BOOL on = TRUE;
    if (_nagle_off && ::setsockopt(_r->socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                                   sizeof on) != 0) {
        log_socket_failure("TCP_NODELAY", _r->remote_addr.port, ::WSAGetLastError());
        return false;
    }
    if (_linger) {
        linger l{};
        l.l_onoff = 1;
        l.l_linger = u_short(std::min(_linger_time, 65535u));
        if (::setsockopt(_r->socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) !=
            0) {
            log_socket_failure("SO_LINGER", _r->remote_addr.port, ::WSAGetLastError());
            return false;
        }
    }
    // A client socket is bound to INADDR_ANY port 0 in request_connect, so its real local port is
    // known only after the connect.
    sockaddr_in self{};
    int len = sizeof self;
    if (::getsockname(_r->socket, reinterpret_cast<sockaddr*>(&self), &len) != 0) {
        log_socket_failure("getsockname", _r->remote_addr.port, ::WSAGetLastError());
        return false;
    }
    _r->local_addr.ip = self.sin_addr.s_addr;
    _r->local_addr.port = port_of(self);
    _r->gate_port_of_local = _r->local_addr.port;
    return true;
}

// This side's greeting goes out; its completion moves the record on.
bool post_greeting_send_locked(Iocp_conn* _r, Tcp_header* _greeting) {
    // The header is built only at offset 0, so a send resumed after a partial one continues the
    // same bytes. For example, after 400 bytes went out, the next send starts 400 bytes in, with
    // the header size minus 400 left.
    if (_r->greeting_done == 0)
        fill_greeting(_greeting, _r->local_addr.port, _r->remote_addr.port, _r->local_name);
    _r->send_bufs[0].buf = reinterpret_cast<char*>(_greeting) + _r->greeting_done;
    _r->send_bufs[0].len = ULONG(Tcp_header::get_size() - _r->greeting_done);
    return post_send_bufs_locked(_r, 1);
}

// The receive resumes at the same offset after a partial read, so the greeting arrives in place in
// the header struct.
bool post_greeting_recv_locked(Iocp_conn* _r, Tcp_header* _greeting) {
    return post_recv_locked(_r, reinterpret_cast<uint8_t*>(_greeting) + _r->greeting_done,
                            Tcp_header::get_size() - _r->greeting_done);
}

// A greeting's step moved _n bytes: true once all 1024 have; false with *_failed_ set when the
// operation failed.
bool greeting_step(Iocp_conn* _r, DWORD _n, DWORD _error, bool* _failed_) {
    *_failed_ = _error != 0 || _n == 0;
    // A completion of zero bytes without an error means the peer closed, and it counts as a
    // failure.
    if (*_failed_) return false;
    _r->greeting_done += _n;
    if (_r->greeting_done < Tcp_header::get_size()) return false;
    // The counter is reset because the same greeting_done serves both directions: on the server
    // side, the reply greeting starts at offset 0 after the client's greeting has been read.
    _r->greeting_done = 0;
    return true;
}

// ---- client side -----------------------------------------------------------------------------

void park(Iocp_conn* _r) {
    // Client_records::park may hand back a record that this one displaced. That record is closed
    // while client_lock is still held.
    std::lock_guard<std::recursive_mutex> lock(gp_iocp->client_lock);
    if (Iocp_conn* displaced = gp_iocp->Client_records::park(_r)) close_conn(displaced);
}

// A connect or greeting that failed or was cancelled: the socket closes and the record stands
// for its proxy, or goes when disowned. The failing operation was the only one in flight.
void failed_connect_init(Iocp_conn* _r) {
    {
        // The lock order is client_lock, then the record's lock, the same as in request_connect.
        // When the record is already closing, its closer owns it and nothing more happens here.
        // Otherwise the socket is closed so that a later request_connect can install a fresh one.
        std::lock_guard<std::recursive_mutex> lock(gp_iocp->client_lock);
        bool closing = false;
        {
            std::lock_guard<std::recursive_mutex> send_lock(_r->lock);
            closing = _r->closing;
            if (!closing && _r->socket != INVALID_SOCKET) {
                ::closesocket(_r->socket);
                _r->socket = INVALID_SOCKET;
            }
        }
        if (closing) return;
        // When connect_ended reports true, the record is parked rather than closed, so it stays
        // available for its proxy.
        if (gp_iocp->connect_ended(_r)) {
            park(_r);
            return;
        }
    }
    // Reached when connect_ended is false, and it runs after client_lock is released.
    close_conn(_r);
}

void failed_server_init(Iocp_conn* _r) {
    close_conn(_r);
}

void failed_init(Iocp_conn* _r) {
    // Only a record still in Stage::init_client is a connecting client; any other record is
    // treated as an accepted server connection.
    if (_r->stage == Stage::init_client) return failed_connect_init(_r);
    failed_server_init(_r);
}

bool prepare_and_post_recv_header(Iocp_conn* _r);

// The stage change, the counter and the connected notice all happen under client_lock, the lock
// under which lose_client later sends the disconnected notice, so the two notices cannot swap
// order. If establish refuses, the record takes the failed-connect path.
void established_client(Iocp_conn* _r) {
    bool established = false;
    {
        std::lock_guard<std::recursive_mutex> lock(gp_iocp->client_lock);
        if (gp_iocp->establish(_r)) {
            _r->stage = Stage::client;
            count_client_connection(_r->remote_addr);
            notify_connection(_r, c_mccr_tcp_connected_to_server);
            established = true;
        }
    }
    if (!established) return failed_connect_init(_r);
    if (!prepare_and_post_recv_header(_r)) close_conn(_r);
}

// True while a listener for _port is registered. close_listener removes the entry under the same
// lock.
bool listening(Port _port) {
    std::lock_guard<std::recursive_mutex> lock(gp_iocp->listen_lock);
    return gp_iocp->listeners.count(_port) != 0;
}

// Told under server_map_lock, so that the connected message precedes the disconnected one.
void established_server(Iocp_conn* _r) {
    // The listener is checked both before and after the record is published. If close_listener ran
    // in between, the connected notice has already gone out, and end_with_stub then queues the
    // null token so the connection ends through the normal close path.
    if (!listening(_r->local_addr.port)) return failed_server_init(_r);
    _r->stage = Stage::server;
    {
        std::lock_guard<std::recursive_mutex> lock(gp_iocp->server_map_lock);
        // The server map is keyed by the peer address, so a newer connection from the same address
        // replaces an older one. unestablish_accept and destroy use erase_if_same, so the older
        // record cannot remove the newer entry.
        gp_iocp->server_map[_r->remote_addr] = _r;
        notify_connection(_r, c_mccr_tcp_connected_from_client);
    }
    if (!listening(_r->local_addr.port)) end_with_stub(_r);
    if (!prepare_and_post_recv_header(_r)) close_conn(_r);
}

void greeting_recv_done(Iocp_conn* _r, DWORD _n, DWORD _error) {
    // The server first reads the client's greeting into tcp_client_header and then sends its own.
    // The client sends tcp_client_header first and then reads the server's greeting into
    // tcp_server_header.
    const bool server = _r->stage == Stage::init_server;
    Tcp_header* greeting = server ? &_r->tcp_client_header : &_r->tcp_server_header;
    bool failed = false;
    bool done = greeting_step(_r, _n, _error, &failed);
    if (failed) return failed_init(_r);
    // Progress on the greeting counts as receive activity.
    _r->recv_clk = Vandrel::vd_clock();
    std::unique_lock<std::recursive_mutex> lock(_r->lock);
    if (!done) {
        if (!post_greeting_recv_locked(_r, greeting)) {
            lock.unlock();
            failed_init(_r);
        }
        return;
    }
    // take_greeting takes the gate port and the remote id from the peer's greeting.
    take_greeting(greeting, &_r->gate_port_of_local, &_r->remote_addr.id);
    if (!server) {
        lock.unlock();
        return established_client(_r);
    }
    // The server answers with its own greeting, and greeting_send_done then establishes the
    // connection.
    if (!post_greeting_send_locked(_r, &_r->tcp_server_header)) {
        lock.unlock();
        failed_server_init(_r);
    }
}

void greeting_send_done(Iocp_conn* _r, DWORD _n, DWORD _error) {
    // send_posted is cleared under the record lock, which is where enqueue_locked reads it.
    const bool server = _r->stage == Stage::init_server;
    Tcp_header* greeting = server ? &_r->tcp_server_header : &_r->tcp_client_header;
    bool failed = false;
    bool done = greeting_step(_r, _n, _error, &failed);
    std::unique_lock<std::recursive_mutex> lock(_r->lock);
    _r->send_posted = false;
    if (failed) {
        lock.unlock();
        return failed_init(_r);
    }
    _r->send_clk = Vandrel::vd_clock();
    if (!done) {
        if (!post_greeting_send_locked(_r, greeting)) {
            lock.unlock();
            failed_init(_r);
        }
        return;
    }
    if (server) {
        lock.unlock();
        return established_server(_r);
    }
    // Once the client's greeting is fully sent, the client waits for the server's greeting.
    if (!post_greeting_recv_locked(_r, &_r->tcp_server_header)) {
        lock.unlock();
        failed_connect_init(_r);
    }
}

// ---- the established connection: receiving --------------------------------------------------

bool must_pause_locked(const Iocp_conn* _r) {
    // Wrappers that pass the record's backlog, side and queued byte count to the shared pause
    // rules. Callers hold the record lock.
    return must_pause(*_r->backlog, _r->server_side(), _r->queued_bytes, _r->recv_ending);
}

bool may_resume_locked(Iocp_conn* _r) {
    return may_resume(_r->backlog, _r->server_side(), _r->queued_bytes);
}

// A client-side record whose backlog is under its limit is passed over without taking the lock; a
// server-side record is always checked under the lock. After marking the reader paused, may_resume
// is asked again: if the backlog drained in between, the pause is undone at once, because no
// callback would otherwise resume the reader.
bool pause_recv_if_over_limit(Iocp_conn* _r) {
    if (!_r->server_side() && !_r->backlog->over_limit()) return false;
    std::lock_guard<std::recursive_mutex> lock(_r->lock);
    if (!must_pause_locked(_r)) return false;
    _r->recv_paused = true;
    _r->backlog->set_waiting(true);
    if (!may_resume_locked(_r)) return true;
    _r->recv_paused = false;
    return false;
}

// The paused reader goes on, on the worker: the resume operation cuts what is buffered and
// reads again.
void resume_recv_if_drained_locked(Iocp_conn* _r) {
    // Resuming runs only for a paused reader that the rules let go on. begin_op counts the resume
    // as an operation, and post_kick queues resume_op so that conn_resume runs read_on on the
    // worker rather than on the backlog's caller.
    if (!_r->recv_paused || !may_resume_locked(_r)) return;
    if (!begin_op(_r)) return;
    _r->recv_paused = false;
    _r->recv_clk = Vandrel::vd_clock();
    post_kick(&_r->resume_op);
}

// The callback that new_conn gives to the Recv_backlog, with the record as its owner.
void resume_after_backlog(void* _owner) {
    auto* r = static_cast<Iocp_conn*>(_owner);
    std::lock_guard<std::recursive_mutex> lock(r->lock);
    resume_recv_if_drained_locked(r);
}

void lose_connection(Iocp_conn* _r, bool _forced);

// The ack is dropped, and counted as a drop, when the proxy has disowned the record or the send
// queue has no room for a header-sized message. A dropped ack is freed here, because it will never
// reach the send path that frees written tokens.
void queue_ack(Iocp_conn* _r, const Packet* _pkt) {
    Token ack = make_ack(*_pkt);
    std::lock_guard<std::recursive_mutex> lock(_r->lock);
    if (_r->b_disowned || !_r->fits(Packet::get_header_size())) {
        note_drop(&_r->drops, _r->b_disowned ? Drop_reason::disowned : Drop_reason::send_queue_full);
        ack.free();
        return;
    }
    enqueue_locked(_r, ack);
}

void deliver_received(Iocp_conn* _r) {
    hand_up_charged(_r->backlog, gp_iocp->send_sdk, _r->recv_token);
    _r->recv_token.reset();
}

// A proxy's connection hands up under client_lock, under which del_client disowns it.
void hand_upward(Iocp_conn* _r) {
    // A message that may_hand_up rejects loses its payload at once. The server side delivers
    // without client_lock. The client side checks b_disowned under client_lock, the lock under
    // which disowning happens, so nothing is handed up for a proxy that has let go.
    const bool server = _r->server_side();
    if (!may_hand_up(server, *_r->recv_token.get_header_packet(), &_r->drops)) {
        _r->recv_token.free_data();
        return;
    }
    if (server) return deliver_received(_r);
    std::lock_guard<std::recursive_mutex> lock(gp_iocp->client_lock);
    if (_r->b_disowned) {
        note_drop(&_r->drops, Drop_reason::disowned);
        _r->recv_token.free_data();
        return;
    }
    deliver_received(_r);
}

// Each message starts by reading a bare header into the token's header packet. The packet's
// address fields are filled in from this connection first. recv_buf and recv_len then describe the
// header bytes for the cutter and for the receive posted next.
void prepare_recv_header(Iocp_conn* _r) {
    _r->recv_token.reset_data();
    if (!_r->recv_token.has_header()) _r->recv_token.alloc_header_force();
    Packet* pkt = _r->recv_token.get_header_packet();
    const Address local = processor_local(_r->gate_port_of_local, _r->local_addr.id);
    address_from_peer(pkt, _r->local_addr.ip, local, _r->remote_addr, _r->server_side());
    _r->recv_buf = reinterpret_cast<uint8_t*>(pkt->get_header());
    _r->recv_len = Packet::get_header_size();
}

bool prepare_and_post_recv_header(Iocp_conn* _r) {
    prepare_recv_header(_r);
    std::lock_guard<std::recursive_mutex> lock(_r->lock);
    return post_frame_recv_locked(_r);
}

// Returns false only after the connection was forcibly lost. read_payload switches the buffer to a
// freshly allocated payload of the announced size. Every other verdict has finished with the
// header, so the next header is prepared.
bool completed_header(Iocp_conn* _r) {
    Packet* pkt = _r->recv_token.get_header_packet();
    const Header_verdict verdict =
        judge_header(_r->server_side(), pkt, _r->recv_clk.load(std::memory_order_relaxed));
    const Pksize size = pkt->get_data_size();
    if (verdict.next == After_header::give_up) {
        log_line(Log_kind::error, "relay: a peer announced %u payload bytes, over the limit; closing\n",
                 unsigned(size));
        lose_connection(_r, true);
        return false;
    }
    // The ack is queued before the message is handed up or its payload is read.
    if (verdict.ack_now) queue_ack(_r, pkt);
    switch (verdict.next) {
        case After_header::read_payload:
            if (_r->recv_token.alloc_data(size) != QUOR_ERR_NONE_) {
                log_line(Log_kind::error, "relay: no memory for a %u-byte payload; closing\n",
                         unsigned(size));
                lose_connection(_r, true);
                return false;
            }
            _r->recv_buf = _r->recv_token.get_data();
            _r->recv_len = size;
            return true;
        case After_header::acknowledged:
            _r->acknowledged();
            break;
        case After_header::stray_ack:
            drop_from_peer(&_r->drops, Drop_reason::unrouted, "acknowledgement on the wrong side", *pkt);
            break;
        case After_header::hand_up:
            hand_upward(_r);
            break;
        case After_header::heartbeat:
        // give_up has already returned above; it is listed here so that the switch names every
        // verdict.
        case After_header::give_up:
            break;
    }
    prepare_recv_header(_r);
    return true;
}

// A full payload goes upward, and the buffer returns to the next header.
void completed_payload(Iocp_conn* _r) {
    hand_upward(_r);
    prepare_recv_header(_r);
}

// Cuts what is buffered, then reads on unless the connection was given up or paused.
void read_on(Iocp_conn* _r) {
    // The three callbacks let the cutter consume a header, a payload or a pause check from the
    // bytes already buffered. Cut::stop means the connection was lost or the reader paused; either
    // way no new read may be posted.
    const Cut cut = cut_messages(
        _r, [](Iocp_conn* _c) { return completed_header(_c); }, [](Iocp_conn* _c) { completed_payload(_c); },
        [](Iocp_conn* _c) { return pause_recv_if_over_limit(_c); });
    if (cut == Cut::stop) return;
    bool posted = false;
    {
        std::lock_guard<std::recursive_mutex> lock(_r->lock);
        posted = post_frame_recv_locked(_r);
    }
    // A read that cannot be posted ends the connection without the forced shutdown.
    if (!posted) lose_connection(_r, false);
}

// ---- the established connection: sending ----------------------------------------------------

void start_acks_to(Iocp_conn* _r, size_t _count) {
    // acks_started counts the queue entries already passed to wait, so each entry is waited on
    // once. For example, with acks_started 1 and _count 3, entries 1 and 2 are started.
    for (; _r->acks_started < _count; ++_r->acks_started)
        _r->wait(_r->send_queue[_r->acks_started], &_r->drops);
}

void start_front_locked(Iocp_conn* _r) {
    // The null token at the front has no header, so nothing waits on it.
    if (_r->send_queue.front().has_header()) start_acks_to(_r, 1);
    _r->start_front();
}

// One WSASend of the rest of the front and the whole messages behind it. The messages it names
// stay in the queue, and so stay alive, until its completion has been taken.
bool post_queue_send_locked(Iocp_conn* _r) {
    // gather calls back once per buffer piece and returns how many queued messages the pieces
    // cover. in_flight stores that count for let_go_locked, which must keep those messages queued.
    DWORD pieces = 0;
    const size_t messages = _r->gather([&](void* _base, size_t _len) {
        _r->send_bufs[pieces].buf = static_cast<char*>(_base);
        _r->send_bufs[pieces].len = ULONG(_len);
        ++pieces;
    });
    start_acks_to(_r, messages);
    _r->in_flight = messages;
    return post_send_bufs_locked(_r, pieces);
}

// The receive side is to see the end: woken when paused, else its read is cancelled.
void end_reading_locked(Iocp_conn* _r) {
    // recv_ending is set first so that the reader sees the end either way. A paused reader has no
    // read outstanding and is woken instead. A pending read is cancelled, so it completes with an
    // error and conn_recv_done takes the loss path.
    _r->recv_ending = true;
    if (_r->recv_paused) {
        wake_recv_side_locked(_r);
        return;
    }
    if (_r->socket != INVALID_SOCKET) ::CancelIoEx(reinterpret_cast<HANDLE>(_r->socket), &_r->recv_op);
}

// What follows a send: the next piece, the end of the stream, or rest. True when the record is
// to be closed (its receive side is done too).
bool send_on_locked(Iocp_conn* _r) {
    // An empty queue leaves the sender idle, and the record closes only if the receive side has
    // already finished.
    if (_r->send_queue.empty()) {
        _r->send_state = false;
        return _r->b_recv_closed;
    }
    // The null token shuts the sending half after everything queued before it has been written, a
    // graceful end for the peer.
    if (!_r->send_queue.front().has_header()) {  // the null_token
        _r->send_queue.pop_front();
        ::shutdown(_r->socket, SD_SEND);
        _r->send_state = false;
        return _r->b_recv_closed;
    }
    // When the next send cannot be posted, the sender goes idle and the record is closed.
    if (post_queue_send_locked(_r)) return false;
    _r->send_state = false;
    return true;
}

void advance_sent_locked(Iocp_conn* _r, size_t _n) {
    // advance hands over each token that the _n bytes finished. Every finished token may let a
    // paused reader resume, is freed, and then, if more is queued, the new front is started.
    _r->advance(_n, [_r](Token _written) {
        resume_recv_if_drained_locked(_r);
        _written.free();
        if (!_r->send_queue.empty()) start_front_locked(_r);
    });
}

// ---- the end of a connection ----------------------------------------------------------------

void finish_recv_side(Iocp_conn* _r, bool _flush_queue) {
    // With _flush_queue, queued data is written before the record closes: with no send active, the
    // send half is shut and the record closes now; with a send active, the null token is queued,
    // and send_on_locked closes the record after it because b_recv_closed is set. Without
    // _flush_queue, the record closes at once, even over a send in flight.
    _r->recv_token.free();
    bool close_now = false;
    {
        std::lock_guard<std::recursive_mutex> lock(_r->lock);
        _r->b_recv_closed = true;
        if (!_r->send_state) {
            close_now = true;
            if (_flush_queue) ::shutdown(_r->socket, SD_SEND);
        } else if (_flush_queue) {
            enqueue_locked(_r, Token{});  // written after what is queued; then the record closes
        } else {
            close_now = true;  // cancels the send in flight
        }
    }
    if (close_now) close_conn(_r);
}

// The disconnected notice goes out only when the map still held this record, and under
// server_map_lock, the lock its connected notice used.
void unestablish_accept(Iocp_conn* _r) {
    std::lock_guard<std::recursive_mutex> lock(gp_iocp->server_map_lock);
    if (erase_if_same(&gp_iocp->server_map, _r->remote_addr, _r))
        notify_connection(_r, c_mccr_tcp_disconnected_from_client);
}

// When the client registry reports the record lost, let_go_locked disowns it under client_lock.
// The receive side then ends without flushing, because queued messages have already been returned
// or kept.
void lose_client(Iocp_conn* _r) {
    {
        std::lock_guard<std::recursive_mutex> lock(gp_iocp->client_lock);
        if (gp_iocp->lost(_r)) let_go_locked(_r);
    }
    finish_recv_side(_r, false);
}

// A forced loss first shuts both directions under the record lock. A server connection leaves its
// map and flushes its queue before closing; a client connection goes through lose_client.
void lose_connection(Iocp_conn* _r, bool _forced) {
    if (_forced) {
        std::lock_guard<std::recursive_mutex> lock(_r->lock);
        ::shutdown(_r->socket, SD_BOTH);
    }
    if (_r->server_side()) {
        unestablish_accept(_r);
        finish_recv_side(_r, true);
    } else {
        lose_client(_r);
    }
}

}  // namespace

// ---- steps run by the worker -----------------------------------------------------------------

void connect_done(Iocp_conn* _r, DWORD _error) {
    // A failed connect, or a record the proxy disowned meanwhile, goes straight to the failed
    // path. SO_UPDATE_CONNECT_CONTEXT is required after ConnectEx before getsockname and shutdown
    // work on the socket. Linger is passed as false because request_connect set it before
    // connecting. The client then sends its greeting first.
    if (_error != 0 || _r->b_disowned) return failed_connect_init(_r);
    std::unique_lock<std::recursive_mutex> lock(_r->lock);
    if (::setsockopt(_r->socket, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0) != 0 ||
        !set_connection_options(_r, g_relay_settings.client_nagle_off_use, false, 0) ||
        !post_greeting_send_locked(_r, &_r->tcp_client_header)) {
        lock.unlock();
        failed_connect_init(_r);
    }
}

// Both greeting stages go to greeting_recv_done. Afterwards, a zero-byte read means the peer
// closed. When took reports that the read completed its target, the message is handed up at once,
// and a pause that follows stops reading here until the resume operation runs read_on.
void conn_recv_done(Iocp_conn* _r, DWORD _n, DWORD _error) {
    const Stage stage = _r->stage;
    if (stage == Stage::init_client || stage == Stage::init_server) return greeting_recv_done(_r, _n, _error);
    if (_error != 0 || _n == 0) return lose_connection(_r, false);
    _r->recv_clk.store(Vandrel::vd_clock(), std::memory_order_relaxed);
    if (_r->took(_r->recv_target, _n)) {
        completed_payload(_r);
        if (pause_recv_if_over_limit(_r)) return;
    }
    read_on(_r);
}

// Runs for resume_op, which resume_recv_if_drained_locked and wake_recv_side_locked post.
void conn_resume(Iocp_conn* _r) {
    read_on(_r);
}

// _kick marks a completion queued by post_kick rather than by a WSASend, so it carries no byte
// count and never counts as a greeting step. A send failure shuts both directions and ends the
// reader if that side is still open, and the record closes only once the receive side has also
// finished.
void conn_send_done(Iocp_conn* _r, DWORD _n, DWORD _error, bool _kick) {
    const Stage stage = _r->stage;
    if (!_kick && (stage == Stage::init_client || stage == Stage::init_server))
        return greeting_send_done(_r, _n, _error);
    bool close_now = false;
    {
        std::lock_guard<std::recursive_mutex> lock(_r->lock);
        _r->send_posted = false;
        _r->in_flight = 0;
        if (_r->closing) return;
        if (!_kick && (_error != 0 || _n == 0)) {
            if (!_r->b_recv_closed) {
                ::shutdown(_r->socket, SD_BOTH);
                end_reading_locked(_r);
            }
            _r->send_state = false;
            close_now = _r->b_recv_closed;
        } else {
            if (!_kick) {
                _r->send_clk = Vandrel::vd_clock();
                _r->send_progress_clk = _r->send_clk;
                advance_sent_locked(_r, _n);
            }
            close_now = send_on_locked(_r);
        }
    }
    if (close_now) close_conn(_r);
}

// The accepted socket is taken under the listener lock. A closing listener closes it and posts no
// further accept. SO_UPDATE_ACCEPT_CONTEXT must be set after AcceptEx before getpeername works. On
// the first kick from request_listen, accepted is still INVALID_SOCKET, so these checks fail and
// only the next AcceptEx is posted.
void accept_done(Iocp_listener* _l, DWORD _error) {
    SOCKET s = INVALID_SOCKET;
    {
        std::lock_guard<std::recursive_mutex> lock(_l->lock);
        s = _l->accepted;
        _l->accepted = INVALID_SOCKET;
        if (_l->closing) {
            if (s != INVALID_SOCKET) ::closesocket(s);
            return;
        }
    }
    sockaddr_in peer{};
    int len = sizeof peer;
    bool ok = _error == 0 &&
              ::setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                           reinterpret_cast<const char*>(&_l->socket), sizeof _l->socket) == 0 &&
              ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
    // A peer outside the networks set for this port is refused and counted as a drop.
    if (ok && !peer_allowed(_l->local_addr.port, peer.sin_addr.s_addr)) {
        note_drop(nullptr, Drop_reason::not_allowed);
        ok = false;
    }
    if (ok && !associate(s)) {
        log_socket_failure("CreateIoCompletionPort", _l->local_addr.port, int(::GetLastError()));
        ok = false;
    }
    if (!ok) {
        if (s != INVALID_SOCKET) ::closesocket(s);
    } else {
        const Address local(_l->local_addr.ip, _l->local_addr.port, _l->local_name);
        // An accepted connection starts in Stage::init_server and waits for the client's greeting
        // before sending its own.
        Iocp_conn* r = new_conn(s, Stage::init_server, local, Address(peer.sin_addr.s_addr, port_of(peer)));
        r->send_clk = Vandrel::vd_clock();
        std::unique_lock<std::recursive_mutex> lock(r->lock);
        if (!set_connection_options(r, g_relay_settings.server_nagle_off_use,
                                    g_relay_settings.server_linger_use,
                                    g_relay_settings.server_linger_time) ||
            !post_greeting_recv_locked(r, &r->tcp_client_header)) {
            lock.unlock();
            failed_server_init(r);
        }
    }
    // The next connection.
    std::lock_guard<std::recursive_mutex> lock(_l->lock);
    // A new AcceptEx follows every completion, whatever happened to this one. If no socket can be
    // made, this listener posts no more accepts.
    const SOCKET next = new_overlapped_socket(SOCK_STREAM, IPPROTO_TCP);
    if (next == INVALID_SOCKET) {
        log_socket_failure("socket", _l->local_addr.port, ::WSAGetLastError());
        return;
    }
    if (!begin_op(_l)) {
        ::closesocket(next);
        return;
    }
    _l->accepted = next;
    _l->accept_op.clear();
    DWORD bytes = 0;
    // Zero receive bytes makes AcceptEx complete on the connection itself, without waiting for
    // data. Each address slot is sizeof(sockaddr_in) plus 16 bytes, the 16 extra bytes AcceptEx
    // requires.
    const BOOL done = gp_iocp->accept_ex(_l->socket, next, _l->addresses, 0, sizeof(sockaddr_in) + 16,
                                         sizeof(sockaddr_in) + 16, &bytes, &_l->accept_op);
    end_call(&_l->accept_op, done ? 0 : -1);
}

// ---- records -------------------------------------------------------------------------------

void Iocp_listener::destroy() {
    // Closes a pending accepted socket as well as the listening one, then frees the listener.
    if (accepted != INVALID_SOCKET) ::closesocket(accepted);
    if (socket != INVALID_SOCKET) ::closesocket(socket);
    delete this;
}

// What is queued goes back to its senders as error answers, unless no proxy owns the
// connection any more.
void Iocp_conn::destroy() {
    // Normally out of every map already; a record closed by the stop may still be in one, where
    // a sender would find it freed.
    {
        // Each map entry is erased only if it still points at this record. Queued tokens without a
        // header, such as the null token, are freed without being counted as drops.
        std::lock_guard<std::recursive_mutex> lock(gp_iocp->client_lock);
        for (conn_map_t* m :
             {&gp_iocp->connect_map, &gp_iocp->connect_fail_map, &gp_iocp->establish_client_map})
            erase_if_same(m, remote_addr, this);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(gp_iocp->server_map_lock);
        erase_if_same(&gp_iocp->server_map, remote_addr, this);
    }
    {
        std::lock_guard<std::mutex> lock(gp_iocp->tcp_records_lock);
        gp_iocp->tcp_records.erase(this);
    }
    if (socket != INVALID_SOCKET) ::closesocket(socket);
    socket = INVALID_SOCKET;
    token_queue_t queued;
    take_all(&queued);
    if (b_disowned) {
        for (Token& t : queued) {
            if (t.has_header()) note_drop(&drops, Drop_reason::disowned);
            t.free();
        }
    } else {
        bounce_all(&queued, gp_iocp->send_sdk != nullptr, deliver_to_processor);
    }
    release_all();
    recv_token.free();
    backlog->detach();
    delete this;
}

// The backlog gets the record as its owner and resume_after_backlog as its callback. Every record
// is entered in tcp_records, which destroy leaves again.
Iocp_conn* new_conn(SOCKET _socket, Stage _stage, Address _local_addr, Address _remote_addr) {
    auto* r = new Iocp_conn(_socket, _stage, _local_addr, _remote_addr);
    r->backlog = new Recv_backlog(g_relay_settings.recv_backlog_limit, r, resume_after_backlog);
    std::lock_guard<std::mutex> lock(gp_iocp->tcp_records_lock);
    gp_iocp->tcp_records.insert(r);
    return r;
}

// A client record starts without a socket. Its local address carries only the proxy id, and its
// remote address is the stub. request_connect supplies the socket later.
Iocp_conn* new_client_record(Address _stub_addr, const char* _proxy_id) {
    return new_conn(INVALID_SOCKET, Stage::init_client, Address(0, 0, _proxy_id), _stub_addr);
}

// Socket setup failures are reported through *_setup_error_ while the return value stays
// QUOR_ERR_NONE_. Only a record that refuses new operations returns WSAESHUTDOWN. ConnectEx needs
// a bound socket, so the socket is bound to INADDR_ANY with port 0.
Error request_connect(Iocp_conn* _r, Error* _setup_error_) {
    *_setup_error_ = QUOR_ERR_NONE_;
    _r->send_clk = Vandrel::vd_clock();
    const SOCKET s = new_overlapped_socket(SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *_setup_error_ = ::WSAGetLastError();
        return QUOR_ERR_NONE_;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    linger l{};
    l.l_onoff = 1;
    l.l_linger = u_short(std::min(g_relay_settings.client_linger_time, 65535u));
    if (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        (g_relay_settings.client_linger_use &&
         ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) != 0) ||
        !associate(s)) {
        *_setup_error_ = ::WSAGetLastError();
        ::closesocket(s);
        return QUOR_ERR_NONE_;
    }
    log_line(Log_kind::info, "(update)\n");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = _r->remote_addr.ip;
    to.sin_port = htons(_r->remote_addr.port);
    // The lock order is client_lock, then the record's lock. The record enters connect_map before
    // ConnectEx starts, so its completion finds it registered.
    std::lock_guard<std::recursive_mutex> map_lock(gp_iocp->client_lock);
    std::lock_guard<std::recursive_mutex> lock(_r->lock);
    _r->socket = s;
    if (!begin_op(_r)) {
        _r->socket = INVALID_SOCKET;
        ::closesocket(s);
        return WSAESHUTDOWN;
    }
    gp_iocp->connect_map[_r->remote_addr] = _r;
    _r->connect_op.clear();
    // A refusal comes through the port as a failed completion, like a late one.
    const BOOL done = gp_iocp->connect_ex(s, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, 0, nullptr,
                                          &_r->connect_op);
    end_call(&_r->connect_op, done ? 0 : -1);
    return QUOR_ERR_NONE_;
}

// When _addr->port is 0, the system picks the port; getsockname reads it back, and it is written
// to _addr. The allowed networks are set for the port before the listener is registered, so
// accept_done already finds them.
Error request_listen(Address* _addr, std::shared_ptr<const Networks> _allowed) {
    IP listen_ip = 0;
    if (!listen_address(&listen_ip)) return WSAEADDRNOTAVAIL;
    const SOCKET s = new_overlapped_socket(SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return ::WSAGetLastError();
    BOOL on = TRUE;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = listen_ip;
    any.sin_port = htons(_addr->port);
    sockaddr_in bound{};
    int len = sizeof bound;
    // Windows rebinds a port whose old connections wait in TIME_WAIT without SO_REUSEADDR, and
    // with it would let another socket take a live listener's port over: the listener owns its
    // port instead.
    if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) !=
            0 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0 ||
        ::listen(s, g_relay_settings.listen_backlog) != 0 || !associate(s)) {
        const Error e = ::WSAGetLastError();
        ::closesocket(s);
        return e;
    }
    const Port port = port_of(bound);
    set_stub_networks(port, std::move(_allowed));
    auto* l = new Iocp_listener(s, Stage::listener, Address(0, port, _addr->id));
    std::lock_guard<std::recursive_mutex> lock(gp_iocp->listen_lock);
    gp_iocp->listeners[port] = l;
    _addr->port = port;
    // The first AcceptEx is begun as every later one: by the step of a completion.
    std::lock_guard<std::recursive_mutex> l_lock(l->lock);
    if (begin_op(l)) post_kick(&l->accept_op);
    return QUOR_ERR_NONE_;
}

// The listener leaves the map under listen_lock, so listening() stops seeing it before
// close_record runs.
void close_listener(Port _port) {
    std::lock_guard<std::recursive_mutex> lock(gp_iocp->listen_lock);
    auto it = gp_iocp->listeners.find(_port);
    if (it == gp_iocp->listeners.end()) return;
    Iocp_listener* l = it->second;
    gp_iocp->listeners.erase(it);
    close_record(l);
}

void notify_connection(Iocp_conn* _r, Msg_code _code) {
    // The notice carries the processor-side local address, built from the gate port and the local
    // id, as header packets do.
    const Address local = processor_local(_r->gate_port_of_local, _r->local_addr.id);
    deliver_to_processor(make_connection_notice(_r->local_addr.ip, local, _r->remote_addr, _code));
}

// When push refuses the token, nothing changes. A send already posted continues the queue from its
// completion. A failed post leaves the sender idle.
void enqueue_locked(Iocp_conn* _r, Token _token) {
    if (!_r->push(_token)) return;
    _r->send_progress_clk = Vandrel::vd_clock();
    start_front_locked(_r);
    _r->send_state = true;
    if (_r->send_posted) return;
    // Written by the worker's send step; the null_token on an idle queue too, so that a close
    // it brings happens there.
    if (!_token.has_header()) {
        if (begin_op(_r)) {
            _r->send_posted = true;
            post_kick(&_r->send_op);
        }
        return;
    }
    if (!post_queue_send_locked(_r)) _r->send_state = false;
}

// A reference on the shared heartbeat header is taken before each enqueue, because a written token
// is freed in advance_sent_locked.
void queue_heartbeat(Iocp_conn* _r) {
    std::lock_guard<std::recursive_mutex> lock(_r->lock);
    if (!may_queue_heartbeat(_r->b_disowned, _r->b_recv_closed, *_r)) return;
    gp_iocp->heartbeat_token.ref_header();
    enqueue_locked(_r, gp_iocp->heartbeat_token);
}

// The messages the send in flight names stay queued until its completion; the rest go back to
// their senders now.
void let_go_locked(Iocp_conn* _r) {
    // The work here happens only when disown reports true. With a send posted, the first in_flight
    // entries stay queued; for example, with 5 queued and in_flight 2, the last 3 are bounced in
    // their original order. The stub address and proxy name then get a new parked record.
    if (!disown(_r)) return;
    notify_connection(_r, c_mccr_tcp_disconnected_from_server);
    token_queue_t queued;
    {
        std::lock_guard<std::recursive_mutex> lock(_r->lock);
        const size_t keep = _r->send_posted ? std::min(_r->in_flight, _r->send_queue.size()) : 0;
        while (_r->send_queue.size() > keep) {
            queued.push_front(_r->send_queue.back());
            _r->send_queue.pop_back();
        }
        if (keep == 0) {
            // With nothing kept, the byte count and the partial-send pointer are cleared along
            // with the queue.
            _r->queued_bytes = 0;
            _r->send_buf = nullptr;
            _r->send_len = 0;
        }
    }
    bounce_all(&queued, gp_iocp->send_sdk != nullptr, deliver_to_processor);
    park(new_client_record(Address(_r->remote_addr.ip, _r->remote_addr.port), _r->local_name));
}

void end_with_stub(Iocp_conn* _r) {
    std::lock_guard<std::recursive_mutex> lock(_r->lock);
    // The null token is queued only while the receive side is still open.
    if (!_r->b_recv_closed) enqueue_locked(_r, Token{});
}

// Shuts both directions, then makes the reader see the end.
void cut_off_locked(Iocp_conn* _r) {
    if (_r->socket != INVALID_SOCKET) ::shutdown(_r->socket, SD_BOTH);
    end_reading_locked(_r);
}

void wake_recv_side_locked(Iocp_conn* _r) {
    // A paused reader is unpaused, its backlog stops waiting, and resume_op is kicked so read_on
    // runs on the worker and meets recv_ending.
    _r->recv_ending = true;
    if (!_r->recv_paused) return;
    if (!begin_op(_r)) return;
    _r->recv_paused = false;
    _r->backlog->set_waiting(false);
    post_kick(&_r->resume_op);
}

void cancel_unacknowledged_of(Iocp_conn* _r) {
    // Passes deliver_to_processor as the way to return the connection's unacknowledged messages.
    cancel_unacknowledged(_r, deliver_to_processor);
}

}  // namespace Quor36
