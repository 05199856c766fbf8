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

#include <Quor/INet_Relay/ack_book.hh>
#include <Quor/INet_Relay/connection_messages.hh>
#include <Quor/INet_Relay/connection_rules.hh>
#include <Quor/INet_Relay/frame_cutter.hh>
#include <Quor/INet_Relay/hand_up.hh>
#include <Quor/INet_Relay/peer_types.hh>
#include <Quor/INet_Relay/received_messages.hh>
#include <Quor/Memory/bounce.hh>
#include <Quor/quor_log.hh>
#include <Vandrel/vd_assert.hh>

#include "relay_steps.hh"
#include "send_ready.hh"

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

// The pause and resume rules (connection_rules.hh) for this record. The caller holds
// send_queue_lock.
bool must_pause_locked(const Epoll_overlapped_tcp* _r) {
    return must_pause(*_r->backlog, is_server_side(_r), _r->queued_bytes, _r->recv_ending);
}

bool may_resume_locked(Epoll_overlapped_tcp* _r) {
    return may_resume(_r->backlog, is_server_side(_r), _r->queued_bytes);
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
    const uint32_t events = _r->buffered() ? c_recv_arm | EPOLLOUT : c_recv_arm;
    VD_ASSERT(epoll_arm(gp_relay->epoll_tcp_recv, EPOLL_CTL_MOD, events, _r) == 0);
}

// The backlog's resume: the processor has released enough of what this connection handed up.
void resume_after_backlog(void* _owner) {
    auto* r = static_cast<Epoll_overlapped_tcp*>(_owner);
    std::lock_guard<std::recursive_mutex> lock(r->send_queue_lock);
    resume_recv_if_drained_locked(r);
}

// A message about to be written waits for its acknowledgement from then on, once, whether it
// goes out as the front or gathered behind it.
void start_acks_to(Epoll_overlapped_tcp* _r, size_t _count) {
    for (; _r->acks_started < _count; ++_r->acks_started)
        _r->wait(_r->send_queue[_r->acks_started], &_r->drops);
}

// The front of the queue becomes the message being written.
void start_front_locked(Epoll_overlapped_tcp* _r) {
    if (_r->send_queue.front().has_header()) start_acks_to(_r, 1);
    _r->start_front();
}

// The send side stops; the record is to be destroyed when the receive side is done with it
// too. The caller holds send_queue_lock.
bool stop_sending_locked(Epoll_overlapped_tcp* _r) {
    // A listed record is held by the list: it must not become destroyable under the worker.
    VD_ASSERT(!_r->send_listed);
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
    Token ack = make_ack(*_pkt);
    std::lock_guard<std::recursive_mutex> lock(_r->send_queue_lock);
    // Not on a disowned connection; nor past the limit: a peer that sends returns but reads
    // nothing must not grow the queue with their acknowledgements.
    if (_r->b_disowned || !_r->fits(Packet::get_header_size())) {
        note_drop(&_r->drops, _r->b_disowned ? Drop_reason::disowned : Drop_reason::send_queue_full);
        ack.free();
        return;
    }
    enqueue_locked(_r, ack);
}

void deliver_received(Epoll_overlapped_tcp* _r) {
    hand_up_charged(_r->backlog, gp_relay->send_sdk, _r->recv_token);
    _r->recv_token.reset();
}

// Hands the completed message upward when the processor of this side can route it.
void hand_upward(Epoll_overlapped_tcp* _r) {
    const bool server = is_server_side(_r);
    if (!may_hand_up(server, *_r->recv_token.get_header_packet(), &_r->drops)) {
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

// The header is in (judge_header): its payload is read next, or the message without one is
// done with. _now: when its bytes were read. False when the connection was given up.
bool completed_recv_header(Epoll_overlapped_tcp* _r, vd_clock_t _now) {
    Packet* pkt = _r->recv_token.get_header_packet();
    const Header_verdict verdict = judge_header(is_server_side(_r), pkt, _now);
    const Pksize size = pkt->get_data_size();
    if (verdict.next == After_header::give_up) {
        log_line(Log_kind::error, "relay: a peer announced %u payload bytes, over the limit; closing\n",
                 unsigned(size));
        lose_connection(_r, true);
        return false;
    }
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
        case After_header::give_up:
            break;
    }
    prepare_recv_header(_r);
    return true;
}

bool payload_pending(const Epoll_overlapped_tcp* _r) {
    return _r->recv_token.has_data();
}

// The message whose payload just completed goes up; the record waits for the next header.
void completed_payload(Epoll_overlapped_tcp* _r) {
    hand_upward(_r);
    prepare_recv_header(_r);
}

bool completed_header(Epoll_overlapped_tcp* _r) {
    return completed_recv_header(_r, _r->recv_clk.load(std::memory_order_relaxed));
}

// The whole messages buffered go up (frame_cutter.hh). stop: the connection was given up (the
// record may be gone) or reading paused at a message boundary.
Cut cut_buffered(Epoll_overlapped_tcp* _r) {
    return cut_messages(
        _r, [](Epoll_overlapped_tcp* _c) { return completed_header(_c); },
        [](Epoll_overlapped_tcp* _c) { completed_payload(_c); },
        [](Epoll_overlapped_tcp* _c) { return pause_recv_if_over_limit(_c); });
}

enum class Write_outcome { finished, pending, failed };

// Moves the send position _n bytes on: finished messages leave the queue and are released, and
// the next one becomes the front. The caller holds send_queue_lock.
void advance_sent_locked(Epoll_overlapped_tcp* _r, size_t _n) {
    _r->advance(_n, [_r](Token _written) {
        resume_recv_if_drained_locked(_r);
        _written.free();
        if (!_r->send_queue.empty()) start_front_locked(_r);
    });
}

// One vectored send of what is left of the front message and of the whole messages queued
// behind it, up to c_gather_messages and never past the null_token. The written ones leave the
// queue. finished: all gathered messages went out. The caller holds send_queue_lock.
Write_outcome write_front_locked(Epoll_overlapped_tcp* _r) {
    iovec iov[c_gather_pieces];
    size_t pieces = 0;
    size_t total = 0;
    const size_t messages = _r->gather([&](void* _base, size_t _len) {
        iov[pieces].iov_base = _base;
        iov[pieces].iov_len = _len;
        ++pieces;
        total += _len;
    });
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
    // More than one write gathers: the socket took everything offered, so the rest goes in the
    // worker's next pass, without asking epoll.
    list_for_send_locked(_r);
    return false;
}

// _listed: the worker took the record off its ready list; it leaves the list in the same hold
// of the lock, so an enqueue meanwhile lists it again rather than finding it listed.
void write_step(Epoll_overlapped_tcp* _r, bool _listed) {
    bool destroy = false;
    {
        std::lock_guard<std::recursive_mutex> lock(_r->send_queue_lock);
        if (_listed) _r->send_listed = false;
        destroy = write_step_locked(_r);
    }
    if (destroy) delete_overlapped(_r);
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
    _r->release_all();
    for (Token& t : _r->send_queue)
        t.free();
    _r->recv_token.free();
    // From here on the processor's releases of what the connection handed up end in the backlog.
    _r->backlog->detach();
    delete _r;
}

void notify_connection(Epoll_overlapped_tcp* _r, Msg_code _code) {
    const Address local = processor_local(_r->gate_port_of_local, _r->local_addr.id);
    deliver_to_processor(make_connection_notice(_r->local_addr.ip, local, _r->remote_addr, _code));
}

void enqueue_locked(Epoll_overlapped_tcp* _r, Token _token) {
    if (!_r->push(_token)) return;
    _r->send_progress_clk = Vandrel::vd_clock();
    start_front_locked(_r);
    _r->send_state = true;
    if (_token.has_header() && may_wait_for_gathering(_token.get_header_packet()->get_msg_type())) {
        list_for_send_locked(_r);
        return;
    }
    write_now_or_arm_locked(_r);
}

void queue_heartbeat(Epoll_overlapped_tcp* _r) {
    std::lock_guard<std::recursive_mutex> lock(_r->send_queue_lock);
    if (!may_queue_heartbeat(_r->b_disowned, _r->b_recv_closed, *_r)) return;
    gp_relay->heartbeat_token.ref_header();
    enqueue_locked(_r, gp_relay->heartbeat_token);
}

void bounce_queue(token_queue_t* _queue) {
    bounce_all(_queue, gp_relay->send_sdk != nullptr, deliver_to_processor);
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
        _r->take_all(&queued);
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
    const Address local = processor_local(_r->gate_port_of_local, _r->local_addr.id);
    address_from_peer(pkt, _r->local_addr.ip, local, _r->remote_addr, is_server_side(_r));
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
        if (cut_buffered(_r) == Cut::stop) return;
        if (budget == 0) break;
        const Recv_target target = _r->target(payload_pending(_r));
        const ssize_t n = ::recv(_r->socket, target.at, target.room, MSG_DONTWAIT);
        if (would_block(n)) break;
        if (n < 1) {
            lose_connection(_r, false);
            return;
        }
        _r->recv_clk.store(Vandrel::vd_clock(), std::memory_order_relaxed);
        budget -= std::min(budget, size_t(n));
        if (_r->took(target, size_t(n))) {
            completed_payload(_r);
            if (pause_recv_if_over_limit(_r)) return;
        }
        if (size_t(n) < target.room) {
            if (cut_buffered(_r) == Cut::stop) return;
            break;
        }
    }
    rearm_recv(_r);
}

void write_tcp(Epoll_overlapped_tcp* _r) {
    write_step(_r, false);
}

void write_listed_tcp(Epoll_overlapped_tcp* _r) {
    write_step(_r, true);
}

void clear_tcp_map(connect_map_t* _map) {
    while (!_map->empty()) {
        Epoll_overlapped_tcp* r = _map->begin()->second;
        _map->erase(_map->begin());
        delete_overlapped(r);
    }
}

}  // namespace Quor36
