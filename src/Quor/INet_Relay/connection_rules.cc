/*
 * Decisions over state the backend keeps: each function reads its arguments and the relay settings
 * and returns an answer. Of them, only take_greeting and may_resume change what they are given.
 * must_pause and may_resume bracket one pause, and judge_idle gives both whether to cut a
 * connection and whether its send is stuck.
 */
#include "connection_rules.hh"

#include <Quor/struct/header.hh>

#include "peer_names.hh"
#include "peer_types.hh"
#include "relay_settings.hh"

namespace Quor36 {

void fill_greeting(Tcp_header* _greeting, Port _local_port, Port _remote_port, const char* _local_name) {
    _greeting->set_port_of_sender(_local_port);
    _greeting->set_port_of_receiver(_remote_port);
    _greeting->set_id(_local_name);
}

void take_greeting(Tcp_header* _greeting, Port* _gate_port_of_local_, const char** _remote_id_) {
    // Forcing the last byte to zero makes the name a terminated string even when the peer filled
    // the whole field, before it is interned.
    _greeting->id[Tcp_header::id_capacity - 1] = '\0';
    *_gate_port_of_local_ = _greeting->get_port_of_receiver();
    *_remote_id_ = intern_peer_name(_greeting->id);
}

Peer_message check_from_peer(bool _server, const Packet& _pkt) {
    const EMsg type = _pkt.get_msg_type();
    const bool routable = _server ? is_routable_to_stub(type) : is_routable_to_proxy(type);
    if (!routable) return Peer_message::unroutable;
    // On a stub's connection every message must carry a non-zero client gate port; on a proxy's
    // connection the port must be 0.
    const bool gate_ok = _server ? _pkt.get_client_gate_port() != 0 : _pkt.get_client_gate_port() == 0;
    return gate_ok ? Peer_message::routable : Peer_message::wrong_gate_port;
}

bool must_pause(const Recv_backlog& _backlog, bool _server, size_t _queued_bytes, bool _ending) {
    if (_ending) return false;
    return _backlog.over_limit() || (_server && _queued_bytes > g_relay_settings.send_queue_limit);
}

bool may_resume(Recv_backlog* _backlog, bool _server, size_t _queued_bytes) {
    if (!_backlog->drained()) return false;
    _backlog->set_waiting(false);
    // Waiting is cleared as soon as the backlog drains, even when the queue still holds the resume
    // back. Half the limit gives hysteresis: with a limit of 1000, a pause at 1001 queued bytes
    // lifts only at 500 or fewer. A proxy's connection ignores the queue.
    return !_server || _queued_bytes <= g_relay_settings.send_queue_limit / 2;
}

bool may_queue_heartbeat(bool _disowned, bool _recv_closed, const Send_queue& _queue) {
    if (_disowned || _recv_closed) return false;
    return _queue.fits(Packet::get_header_size());
}

bool session_expired(vd_clock_t _since, vd_clock_t _now) {
    // Strictly later: exactly SESSION_LIMIT_ after _since is not yet expired.
    return _since + SESSION_LIMIT_ < _now;
}

Idle_verdict judge_idle(const Send_queue& _queue, vd_clock_t _progress, bool _recv_paused,
                        vd_clock_t _last_recv, vd_clock_t _now, bool _auto_disconnect) {
    const bool busy = !_queue.send_queue.empty();
    const bool blocked = busy && session_expired(_progress, _now);
    // A last queued token without a header is the queued end of the stream.
    const bool closing = busy && !_queue.send_queue.back().has_header();
    const bool silent = !_recv_paused && session_expired(_last_recv, _now);
    // blocked is returned whatever _auto_disconnect says; only cut depends on it.
    return {_auto_disconnect && (silent || (blocked && closing)), blocked};
}

}  // namespace Quor36
