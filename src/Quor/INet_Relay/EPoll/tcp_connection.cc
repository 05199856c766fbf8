// An established TCP connection, both sides: the framing of messages on the stream, the send
// queue with its bound, heartbeats, acknowledgements, what goes up to the processor, and the
// record's bookkeeping and teardown. The greeting before it is in tcp_greeting.cc.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <Quor/INet_Relay/peer_types.hh>
#include <Quor/quor_log.hh>
#include <Quor/struct/bounce.hh>
#include <Vandrel/vd_assert.hh>
#include <Vandrel/wake_batch.hh>

#include "relay_steps.hh"

namespace Quor36 {

namespace {

bool is_server_side(const Epoll_overlapped_tcp* _r) {
    return _r->type == c_socket_server;
}

bool would_block(ssize_t _n) {
    return _n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

void rearm_recv(Epoll_overlapped_tcp* _r) {
    VD_ASSERT(epoll_arm(gp_relay->epoll_tcp_recv, EPOLL_CTL_MOD, c_recv_arm, _r) == 0);
}

void rearm_send(Epoll_overlapped_tcp* _r) {
    VD_ASSERT(epoll_arm(gp_relay->epoll_tcp_send, EPOLL_CTL_MOD, c_send_arm, _r) == 0);
}

// Whether the receive side must stop reading: what it handed up is over RECV_BACKLOG_LIMIT, or
// (a stub's connection) the queue is over SEND_QUEUE_LIMIT: every request read may add an
// answer, and a peer that reads none of them would make the queue grow without end. The
// caller holds send_queue_lock.
bool must_pause_locked(const Epoll_overlapped_tcp* _r) {
    if (_r->recv_ending) return false;
    return _r->backlog->over_limit() ||
           (is_server_side(_r) && _r->queued_bytes > g_relay_settings.send_queue_limit);
}

// Whether a paused receive side may read again: the backlog and (a stub's connection) the queue
// have drained to half their limits. Nothing is read while paused, so a drained backlog stays
// drained, and the backlog stops watching for it. The caller holds send_queue_lock.
bool may_resume_locked(Epoll_overlapped_tcp* _r) {
    if (!_r->backlog->drained()) return false;
    _r->backlog->set_waiting(false);
    return !is_server_side(_r) || _r->queued_bytes <= g_relay_settings.send_queue_limit / 2;
}

// Reading is paused at a message boundary; TCP flow control then holds the peer back. The pause
// is decided under send_queue_lock, under which the send side and the backlog's releases decide
// to resume, so exactly one of them re-arms the receive. Cheap for a proxy's connection, which
// pauses for its backlog alone: the lock is taken only once the backlog is over its limit.
bool pause_recv_if_over_limit(Epoll_overlapped_tcp* _r) {
    if (!is_server_side(_r) && !_r->backlog->over_limit()) return false;
    std::lock_guard<std::recursive_mutex> lock(_r->send_queue_lock);
    if (!must_pause_locked(_r)) return false;
    _r->recv_paused = true;
    _r->backlog->set_waiting(true);
    // The processor may have drained the backlog before it could see the mark.
    if (!may_resume_locked(_r)) return true;
    _r->recv_paused = false;
    return false;
}

// Once everything that paused it has drained to half, the paused receive side reads again. The
// caller holds send_queue_lock.
void resume_recv_if_drained_locked(Epoll_overlapped_tcp* _r) {
    if (!_r->recv_paused || _r->socket < 0 || !may_resume_locked(_r)) return;
    _r->recv_paused = false;
    _r->recv_clk = Vandrel::vd_clock();  // the silence while paused was this side's doing
    // Bytes read past the pause are no news to epoll: once the peer has sent its last message,
    // EPOLLIN alone would never fire for them and they would wait for good. The socket is
    // writable (or turns so as this side's queue drains), which wakes the receive worker to cut
    // them.
    const bool buffered = _r->in_end > _r->in_begin;
    VD_ASSERT(epoll_arm(gp_relay->epoll_tcp_recv, EPOLL_CTL_MOD,
                        buffered ? c_recv_arm | EPOLLOUT : c_recv_arm, _r) == 0);
}

// The backlog's resume: the processor has released enough of what this connection handed up.
void resume_after_backlog(void* _owner) {
    auto* r = static_cast<Epoll_overlapped_tcp*>(_owner);
    std::lock_guard<std::recursive_mutex> lock(r->send_queue_lock);
    resume_recv_if_drained_locked(r);
}

// A message has left the queue. The caller holds send_queue_lock.
void pop_front_locked(Epoll_overlapped_tcp* _r) {
    _r->queued_bytes -= message_bytes(_r->send_queue.front());
    _r->send_queue.pop_front();
    if (_r->acks_started > 0) --_r->acks_started;
    resume_recv_if_drained_locked(_r);
}

size_t payload_bytes(Token _token) {
    return _token.has_data() ? _token.get_header_packet()->get_data_size() : 0;
}

// A message about to be written waits for its acknowledgement from then on, once, whether it
// goes out as the front or gathered behind it.
void start_acks_to(Epoll_overlapped_tcp* _r, size_t _count) {
    for (; _r->acks_started < _count; ++_r->acks_started) {
        Token t = _r->send_queue[_r->acks_started];
        wait_ack(_r, t, t.get_header_packet());
    }
}

// The front of the queue becomes the message being written.
void start_front(Epoll_overlapped_tcp* _r) {
    Token front = _r->send_queue.front();
    if (!front.has_header()) {
        _r->send_buf = nullptr;
        _r->send_len = 0;
        return;
    }
    start_acks_to(_r, 1);
    _r->send_buf = reinterpret_cast<uint8_t*>(front.get_header_packet()->get_header());
    _r->send_len = Packet::get_header_size();
    _r->header_send = true;
}

// The send side stops; the record is to be destroyed when the receive side is done with it
// too. The caller holds send_queue_lock.
bool stop_sending_locked(Epoll_overlapped_tcp* _r) {
    _r->send_state = false;
    return _r->b_recv_closed;
}

// A connection this side gives up on (a header it will not trust, a payload it cannot hold):
// the peer is cut off at once, then the ordinary loss path runs.
void lose_connection(Epoll_overlapped_tcp* _r, bool _forced) {
    if (_forced) ::shutdown(_r->socket, SHUT_RDWR);
    if (is_server_side(_r)) {
        shutdown_server(_r);
    } else {
        lose_client(_r);
    }
}

void queue_ack(Epoll_overlapped_tcp* _r, const Packet* _pkt) {
    Token ack;
    ack.alloc_header_force();
    Packet* a = ack.get_header_packet();
    *a = *_pkt;
    a->set_swap_address(_pkt);
    a->set_swap_acktype();
    a->set_data_size(0);
    std::lock_guard<std::recursive_mutex> lock(_r->send_queue_lock);
    // Not on a disowned connection; nor past the limit: a peer that sends returns but reads
    // nothing must not grow the queue with their acknowledgements.
    if (_r->b_disowned || !fits_queue_locked(_r, Packet::get_header_size())) {
        note_drop(&_r->drops, _r->b_disowned ? Drop_reason::disowned : Drop_reason::send_queue_full);
        ack.free();
        return;
    }
    enqueue_locked(_r, ack);
}

void pop_ack(Epoll_overlapped_tcp* _r) {
    std::lock_guard<std::recursive_mutex> lock(_r->ack_wait_q_lock);
    if (_r->ack_wait_q.empty()) return;
    _r->ack_wait_q.front().free();
    _r->ack_wait_q.pop_front();
}

void drop_from_peer(Epoll_overlapped_tcp* _r, Drop_reason _reason, const char* _why, const Packet* _pkt) {
    note_drop(&_r->drops, _reason);
    log_line(Log_kind::error, "relay: dropped a message from a peer (%s, type %u)\n", _why,
             unsigned(_pkt->get_msg_type()));
}

// Charged to the connection's backlog first: the processor may be done with it (and release
// it) before this returns.
void deliver_received(Epoll_overlapped_tcp* _r) {
    _r->backlog->charge(_r->recv_token);
    deliver_to_processor(_r->recv_token);
    _r->recv_token.reset();
}

// Hands the completed message upward when the processor of this side can route it.
void hand_upward(Epoll_overlapped_tcp* _r) {
    Packet* pkt = _r->recv_token.get_header_packet();
    const bool server = is_server_side(_r);
    const EMsg type = pkt->get_msg_type();
    const bool routable = server ? is_routable_to_stub(type) : is_routable_to_proxy(type);
    // A proxy names its connection in every message; a stub never does.
    const bool gate_ok = server ? pkt->get_client_gate_port() != 0 : pkt->get_client_gate_port() == 0;
    if (!routable || !gate_ok) {
        if (routable) {
            drop_from_peer(_r, Drop_reason::malformed, "gate port", pkt);
        } else {
            drop_from_peer(_r, Drop_reason::unrouted, "type", pkt);
        }
        _r->recv_token.free_data();
        return;
    }
    if (server) return deliver_received(_r);
    // Handed over under client_lock (allowed: the processor may only call the client side's
    // send back on this thread, and that lock is recursive). del_client disowns a connection
    // under the same lock, so nothing received on it can reach the processor after its proxy let
    // go of it, where a newer proxy for the same stub address might take it for its own.
    std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
    if (_r->b_disowned) {
        note_drop(&_r->drops, Drop_reason::disowned);
        _r->recv_token.free_data();
        return;
    }
    deliver_received(_r);
}

// The header is in: take its payload next, or finish a message without one. _now: when its
// bytes were read. False when the connection was given up.
bool completed_recv_header(Epoll_overlapped_tcp* _r, vd_clock_t _now) {
    Packet* pkt = _r->recv_token.get_header_packet();
    pkt->determine_arrival_clock(_now);
    const Pksize size = pkt->get_data_size();
    if (size > g_relay_settings.max_message_size) {
        log_line(Log_kind::error, "relay: a peer announced %u payload bytes, over the limit; closing\n",
                 unsigned(size));
        lose_connection(_r, true);
        return false;
    }
    const bool server = is_server_side(_r);
    const EMsg type = pkt->get_msg_type();
    if (server ? is_acked_by_server(type) : is_acked_by_client(type)) queue_ack(_r, pkt);
    if (size != 0) {
        if (_r->recv_token.alloc_data(size) != QUOR_ERR_NONE_) {
            log_line(Log_kind::error, "relay: no memory for a %u-byte payload; closing\n", unsigned(size));
            lose_connection(_r, true);
            return false;
        }
        _r->recv_buf = _r->recv_token.get_data();
        _r->recv_len = size;
        return true;
    }
    if (pkt->is_heartbeat()) {
        // its header block serves the next message
    } else if (is_ack_type(type)) {
        const bool expected = server ? is_ack_expected_by_server(type) : is_ack_expected_by_client(type);
        if (expected) {
            pop_ack(_r);
        } else {
            drop_from_peer(_r, Drop_reason::unrouted, "acknowledgement on the wrong side", pkt);
        }
    } else {
        hand_upward(_r);
    }
    prepare_recv_header(_r);
    return true;
}

// A payload being received goes straight from the socket into its block once this much of it
// is still missing; a smaller rest is read through the connection's buffer together with the
// messages behind it.
constexpr size_t c_direct_read_min = c_recv_buffer_size / 2;
// Bytes read per wake-up before the socket goes back to the set, so that one busy peer cannot
// keep the receive worker from the others.
constexpr size_t c_recv_bytes_per_wakeup = 4 * c_recv_buffer_size;

bool payload_pending(const Epoll_overlapped_tcp* _r) {
    return _r->recv_token.has_data();
}

// The message whose payload just completed goes up; the record waits for the next header.
void completed_payload(Epoll_overlapped_tcp* _r) {
    hand_upward(_r);
    prepare_recv_header(_r);
}

enum class Cut { more, stop };

// Cuts the whole messages out of the bytes buffered, in order, and copies the start of an
// incomplete payload into its block. A partial header stays buffered. stop: the connection was
// given up (the record may be gone) or reading paused at a message boundary, with the rest
// left buffered for when it resumes.
Cut cut_messages(Epoll_overlapped_tcp* _r) {
    // The processor's listeners are woken once for a run of messages, not for each.
    Vandrel::Wake_batch wake_batch;
    const size_t header_size = Packet::get_header_size();
    for (;;) {
        const size_t held = _r->in_end - _r->in_begin;
        const uint8_t* from = _r->in_buf.get() + _r->in_begin;
        if (payload_pending(_r)) {
            const size_t take = std::min(held, _r->recv_len);
            std::memcpy(_r->recv_buf, from, take);
            _r->in_begin += take;
            _r->recv_buf += take;
            _r->recv_len -= take;
            if (_r->recv_len > 0) return Cut::more;
            completed_payload(_r);
        } else {
            if (held < header_size) return Cut::more;
            std::memcpy(_r->recv_token.get_header_packet()->get_header(), from, header_size);
            _r->in_begin += header_size;
            if (!completed_recv_header(_r, _r->recv_clk.load(std::memory_order_relaxed))) return Cut::stop;
            if (payload_pending(_r)) continue;
        }
        if (pause_recv_if_over_limit(_r)) return Cut::stop;
    }
}

struct Recv_target {
    uint8_t* at;
    size_t room;
    bool direct;  // into the payload's block
};

// Where the next recv puts its bytes: straight into a large payload's block (nothing is
// buffered then), else behind what the buffer holds, at most a partial header, which is moved
// to its start. The room is never 0.
Recv_target recv_target(Epoll_overlapped_tcp* _r) {
    if (payload_pending(_r) && _r->recv_len >= c_direct_read_min) return {_r->recv_buf, _r->recv_len, true};
    if (!_r->in_buf) _r->in_buf.reset(new uint8_t[c_recv_buffer_size]);
    const size_t held = _r->in_end - _r->in_begin;
    if (_r->in_begin != 0) {
        std::memmove(_r->in_buf.get(), _r->in_buf.get() + _r->in_begin, held);
        _r->in_begin = 0;
        _r->in_end = held;
    }
    return {_r->in_buf.get() + held, c_recv_buffer_size - held, false};
}

enum class Write_outcome { finished, pending, failed };

// Messages gathered into one sendmsg at most: two pieces each.
constexpr size_t c_gather_messages = 32;

// Moves the send position _n bytes on: finished messages leave the queue and are released, and
// the next one becomes the front. The caller holds send_queue_lock.
void advance_sent_locked(Epoll_overlapped_tcp* _r, size_t _n) {
    while (_n > 0) {
        Token front = _r->send_queue.front();
        const size_t payload = payload_bytes(front);
        if (_r->header_send && _n >= _r->send_len) {
            _n -= _r->send_len;
            _r->header_send = false;
            _r->send_buf = front.get_data();
            _r->send_len = payload;
        } else {
            const size_t step = std::min(_n, _r->send_len);
            _r->send_buf += step;
            _r->send_len -= step;
            _n -= step;
        }
        if (_r->send_len > 0 || _r->header_send) continue;
        pop_front_locked(_r);
        front.free();
        if (!_r->send_queue.empty()) start_front(_r);
    }
}

// One vectored send of what is left of the front message and of the whole messages queued
// behind it, up to c_gather_messages and never past the null_token. The written ones leave the
// queue. finished: all gathered messages went out. The caller holds send_queue_lock.
Write_outcome write_front_locked(Epoll_overlapped_tcp* _r) {
    iovec iov[2 * c_gather_messages];
    size_t pieces = 0;
    size_t total = 0;
    auto add = [&](void* _base, size_t _len) {
        if (_len == 0) return;
        iov[pieces].iov_base = _base;
        iov[pieces].iov_len = _len;
        ++pieces;
        total += _len;
    };
    auto add_payload = [&](Token _t) {
        const size_t payload = payload_bytes(_t);
        if (payload == 0) return;
        VD_ASSERT(get_data_size(_t.data_mm) >= payload);
        add(_t.get_data(), payload);
    };
    add(_r->send_buf, _r->send_len);
    if (_r->header_send) add_payload(_r->send_queue.front());
    size_t messages = 1;
    for (; messages < c_gather_messages && messages < _r->send_queue.size(); ++messages) {
        Token t = _r->send_queue[messages];
        if (!t.has_header()) break;  // the null_token closes the stream after what is before it
        add(t.get_header_packet()->get_header(), Packet::get_header_size());
        add_payload(t);
    }
    start_acks_to(_r, messages);
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = pieces;
    const ssize_t n = ::sendmsg(_r->socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (would_block(n)) return Write_outcome::pending;
    if (n <= 0) return Write_outcome::failed;
    _r->send_clk = Vandrel::vd_clock();
    _r->send_progress_clk = _r->send_clk;
    advance_sent_locked(_r, size_t(n));
    return size_t(n) == total ? Write_outcome::finished : Write_outcome::pending;
}

// A message queued on an idle connection goes out at once on the queuing thread: most
// messages fit the socket's buffer, and a hand-over to the send worker would cost a wake-up
// on every request and every answer. What does not go out at once is left to the worker, and
// so is a failure, which the worker meets again and handles on its loss path.
void write_now_or_arm_locked(Epoll_overlapped_tcp* _r) {
    if (_r->send_queue.front().has_header() && write_front_locked(_r) == Write_outcome::finished &&
        _r->send_queue.empty()) {
        _r->send_state = false;
        return;
    }
    rearm_send(_r);
}

// The send worker's step. Returns true when the record is to be destroyed by the caller (after
// the lock is released).
bool write_step_locked(Epoll_overlapped_tcp* _r) {
    if (_r->send_queue.empty()) return stop_sending_locked(_r);  // emptied by a teardown
    if (!_r->send_queue.front().has_header()) {                  // the null_token
        _r->send_queue.pop_front();
        ::shutdown(_r->socket, SHUT_WR);
        return stop_sending_locked(_r);
    }
    switch (write_front_locked(_r)) {
        case Write_outcome::pending:
            rearm_send(_r);
            return false;
        case Write_outcome::failed:
            if (!_r->b_recv_closed) {
                // The receive side sees the end and runs the loss path.
                ::shutdown(_r->socket, SHUT_RDWR);
                wake_recv_side_locked(_r);
            }
            return stop_sending_locked(_r);
        case Write_outcome::finished:
            break;
    }
    if (_r->send_queue.empty()) return stop_sending_locked(_r);
    rearm_send(_r);
    return false;
}

}  // namespace

Epoll_overlapped_tcp* new_overlapped_tcp(Socket _socket, enum_socket_type _type, Address _local_addr,
                                         Address _remote_addr) {
    auto* r = new Epoll_overlapped_tcp(_socket, _type, _local_addr, _remote_addr);
    r->backlog = new Recv_backlog(g_relay_settings.recv_backlog_limit, r, resume_after_backlog);
    std::lock_guard<std::mutex> lock(gp_relay->tcp_records_lock);
    gp_relay->tcp_records.insert(r);
    return r;
}

void delete_overlapped_tcp(Epoll_overlapped_tcp* _r) {
    {
        std::lock_guard<std::mutex> lock(gp_relay->tcp_records_lock);
        gp_relay->tcp_records.erase(_r);
    }
    for (Token& t : _r->ack_wait_q)
        t.free();
    for (Token& t : _r->send_queue)
        t.free();
    _r->recv_token.free();
    // From here on the processor's releases of what the connection handed up end in the backlog.
    _r->backlog->detach();
    delete _r;
}

bool erase_if_same(connect_map_t* _map, Address _key, Epoll_overlapped_tcp* _r) {
    auto it = _map->find(_key);
    if (it == _map->end() || it->second != _r) return false;
    _map->erase(it);
    return true;
}

void notify_connection(Epoll_overlapped_tcp* _r, Msg_code _code) {
    const bool lost =
        _code == c_mccr_tcp_disconnected_from_server || _code == c_mccr_tcp_disconnected_from_client;
    Token t;
    t.alloc_header_force();
    Packet* pkt = t.get_header_packet();
    pkt->initialize_packet(_r->local_addr.ip, Vandrel::vd_clock(), std::numeric_limits<double>::max());
    pkt->initialize_header(0, 0, EMsg::ctrl, _code, lost ? QUOR_ERR_DISCONNECTED_TCP_ : QUOR_ERR_NONE_);
    const Address local(QUOR_LOCAL_HOST_, _r->gate_port_of_local, _r->local_addr.id);
    const bool to_proxy =
        _code == c_mccr_tcp_connected_to_server || _code == c_mccr_tcp_disconnected_from_server;
    if (to_proxy) {
        pkt->set_to_proxy(local, _r->remote_addr);
    } else {
        pkt->set_to_stub(_r->remote_addr, local);
    }
    deliver_to_processor(t);
}

void wait_ack(Epoll_overlapped_tcp* _r, Token _token, Packet* _pkt) {
    if (!needs_ack(_pkt->get_msg_type())) return;
    Token entry;
    entry.set_header(_token);
    std::lock_guard<std::recursive_mutex> lock(_r->ack_wait_q_lock);
    _r->ack_wait_q.push_back(entry);
    if (_r->ack_wait_q.size() <= c_ack_wait_limit) return;
    note_drop(&_r->drops, Drop_reason::ack_list_overflow);
    _r->ack_wait_q.front().free();
    _r->ack_wait_q.pop_front();
}

size_t message_bytes(Token _token) {
    if (!_token.has_header()) return 0;  // the null_token
    const size_t payload = _token.has_data() ? _token.get_header_packet()->get_data_size() : 0;
    return Packet::get_header_size() + payload;
}

bool fits_queue_locked(const Epoll_overlapped_ex* _r, size_t _bytes) {
    return _r->queued_bytes == 0 || _r->queued_bytes + _bytes <= g_relay_settings.send_queue_limit;
}

void enqueue_locked(Epoll_overlapped_tcp* _r, Token _token) {
    const bool was_empty = _r->send_queue.empty();
    _r->send_queue.push_back(_token);
    _r->queued_bytes += message_bytes(_token);
    _r->queued_peak = std::max(_r->queued_peak, _r->queued_bytes);
    if (!was_empty) return;
    _r->send_progress_clk = Vandrel::vd_clock();
    start_front(_r);
    _r->send_state = true;
    if (_token.has_header() && may_wait_for_gathering(_token.get_header_packet()->get_msg_type())) {
        rearm_send(_r);
        return;
    }
    write_now_or_arm_locked(_r);
}

void queue_heartbeat(Epoll_overlapped_tcp* _r) {
    std::lock_guard<std::recursive_mutex> lock(_r->send_queue_lock);
    if (_r->b_disowned || _r->b_recv_closed) return;
    // Not onto a full queue: a peer that reads nothing would see it grow by a heartbeat a
    // second, and one that reads gets the queued bytes, which tell it as much.
    if (!fits_queue_locked(_r, Packet::get_header_size())) return;
    gp_relay->heartbeat_token.ref_header();
    enqueue_locked(_r, gp_relay->heartbeat_token);
}

void bounce_queue(token_queue_t* _queue) {
    while (!_queue->empty()) {
        Token t = _queue->front();
        _queue->pop_front();
        if (!t.has_header()) continue;
        t.free_data();
        if (gp_relay->send_sdk != nullptr) {
            Token bounce = make_bounce(*t.get_header_packet(), QUOR_ERR_NOT_CONNECTED_TCP_);
            if (bounce.has_header()) deliver_to_processor(bounce);
        }
        t.free_header();
    }
}

void wake_recv_side_locked(Epoll_overlapped_tcp* _r) {
    _r->recv_ending = true;
    if (!_r->recv_paused) return;
    _r->recv_paused = false;
    _r->backlog->set_waiting(false);
    // A connection's socket is closed only by the teardown that frees the record, which runs
    // once the receive side has finished: it is open here.
    VD_ASSERT(epoll_arm(gp_relay->epoll_tcp_recv, EPOLL_CTL_MOD, c_recv_arm, _r) == 0);
}

void delete_overlapped(Epoll_overlapped_tcp* _r) {
    _r->recv_token.free();
    token_queue_t queued;
    {
        std::lock_guard<std::recursive_mutex> lock(_r->send_queue_lock);
        queued.swap(_r->send_queue);
        _r->queued_bytes = 0;
        _r->acks_started = 0;
        _r->send_buf = nullptr;
        _r->send_len = 0;
        _r->send_state = false;
        _r->recv_paused = false;  // a late resume finds nothing to arm
        if (_r->socket >= 0) {
            ::close(_r->socket);  // leaves every epoll set with it
            _r->socket = -1;
        }
    }
    // Bounced after the lock is released: the processor may send on other connections. What a
    // disowned connection still held belongs to no one who waits for it: a bounce might find a
    // newer proxy's request under the same key.
    if (_r->b_disowned) {
        for (Token& t : queued) {
            if (t.has_header()) note_drop(&_r->drops, Drop_reason::disowned);
            t.free();
        }
    } else {
        bounce_queue(&queued);
    }
    delete_overlapped_tcp(_r);
}

void finish_recv_side(Epoll_overlapped_tcp* _r, bool _flush_queue) {
    _r->recv_token.free();
    bool destroy_now = false;
    {
        std::lock_guard<std::recursive_mutex> lock(_r->send_queue_lock);
        _r->b_recv_closed = true;
        if (!_r->send_state) {
            destroy_now = true;
            if (_flush_queue) ::shutdown(_r->socket, SHUT_WR);
        } else if (_flush_queue) {
            // Written after what is queued; the send side then closes and destroys the record.
            enqueue_locked(_r, Token{});
        } else {
            // Makes the armed send report at once, so the send side lets go of the record.
            ::shutdown(_r->socket, SHUT_RDWR);
        }
    }
    if (destroy_now) delete_overlapped(_r);
}

void failed_write_tcp(Epoll_overlapped_tcp* _r) {
    bool destroy = false;
    {
        std::lock_guard<std::recursive_mutex> lock(_r->send_queue_lock);
        // The receive side sees the end and runs the loss path.
        if (!_r->b_recv_closed) {
            ::shutdown(_r->socket, SHUT_RDWR);
            wake_recv_side_locked(_r);
        }
        destroy = stop_sending_locked(_r);
    }
    if (destroy) delete_overlapped(_r);
}

void prepare_recv_header(Epoll_overlapped_tcp* _r) {
    _r->recv_token.reset_data();
    if (!_r->recv_token.has_header()) _r->recv_token.alloc_header_force();
    Packet* pkt = _r->recv_token.get_header_packet();
    pkt->initialize_packet(_r->local_addr.ip, Vandrel::zclk, std::numeric_limits<double>::max());
    const Address local(QUOR_LOCAL_HOST_, _r->gate_port_of_local, _r->local_addr.id);
    if (is_server_side(_r)) {
        pkt->set_to_stub(_r->remote_addr, local);
    } else {
        pkt->set_to_proxy(local, _r->remote_addr);
    }
    _r->recv_buf = reinterpret_cast<uint8_t*>(pkt->get_header());
    _r->recv_len = Packet::get_header_size();
}

void arm_recv_header(Epoll_overlapped_tcp* _r) {
    prepare_recv_header(_r);
    rearm_recv(_r);
}

// Reads as much as the socket holds, up to its buffer's size per recv, and cuts the messages
// out of it; a short read means the socket is drained. Bytes left from a paused read are cut
// first.
void read_tcp(Epoll_overlapped_tcp* _r) {
    size_t budget = c_recv_bytes_per_wakeup;
    for (;;) {
        if (cut_messages(_r) == Cut::stop) return;
        if (budget == 0) break;
        const Recv_target target = recv_target(_r);
        const ssize_t n = ::recv(_r->socket, target.at, target.room, MSG_DONTWAIT);
        if (would_block(n)) break;
        if (n < 1) {
            lose_connection(_r, false);
            return;
        }
        _r->recv_clk.store(Vandrel::vd_clock(), std::memory_order_relaxed);
        budget -= std::min(budget, size_t(n));
        if (target.direct) {
            _r->recv_buf += n;
            _r->recv_len -= size_t(n);
            if (_r->recv_len == 0) {
                completed_payload(_r);
                if (pause_recv_if_over_limit(_r)) return;
            }
        } else {
            _r->in_end += size_t(n);
        }
        if (size_t(n) < target.room) {
            if (cut_messages(_r) == Cut::stop) return;
            break;
        }
    }
    rearm_recv(_r);
}

void write_tcp(Epoll_overlapped_tcp* _r) {
    bool destroy = false;
    {
        std::lock_guard<std::recursive_mutex> lock(_r->send_queue_lock);
        destroy = write_step_locked(_r);
    }
    if (destroy) delete_overlapped(_r);
}

void clear_tcp_map(connect_map_t* _map) {
    while (!_map->empty()) {
        Epoll_overlapped_tcp* r = _map->begin()->second;
        _map->erase(_map->begin());
        delete_overlapped(r);
    }
}

}  // namespace Quor36
