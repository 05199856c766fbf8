// The rules of an established TCP connection that hold for any backend: the greeting's content,
// what a received message must be to go up, when the receive side pauses and resumes, when a
// heartbeat is queued, and when the housekeeping gives up on a connection. A backend keeps the
// state these rules look at (its connection record) and acts on their answers with its own
// calls.
#pragma once

#include <cstddef>

#include <Quor/struct/packet.hh>
#include <Quor/struct/tcp_header.hh>
#include <Quor36/quor_typedef.hh>
#include <Vandrel/vd_clock.hh>

#include "recv_backlog.hh"
#include "send_queue.hh"

namespace Quor36 {

// The greeting this side sends: its own port, the peer's port and its name.
void fill_greeting(Tcp_header* _greeting, Port _local_port, Port _remote_port, const char* _local_name);
// A greeting received in full: the peer's name is read as at most 127 characters, terminated
// or not, and kept for the life of the process; the port the peer knows this end by becomes
// the connection's gate port.
void take_greeting(Tcp_header* _greeting, Port* _gate_port_of_local_, const char** _remote_id_);

// What a received message is to the side (_server: a stub's connection) that reads it.
enum class Peer_message { routable, unroutable, wrong_gate_port };
// Only what the processor of this side can route goes up; a proxy names its connection in
// every message, a stub never does.
Peer_message check_from_peer(bool _server, const Packet& _pkt);

// Whether the receive side must stop reading at the message boundary it reached: what it handed
// up is over RECV_BACKLOG_LIMIT, or (a stub's connection) its queue is over SEND_QUEUE_LIMIT:
// every request read may add an answer, and a peer that reads none of them would make the queue
// grow without end. _ending: a teardown woke the receive side to see the end; it never pauses
// again. Under the owner's send lock.
bool must_pause(const Recv_backlog& _backlog, bool _server, size_t _queued_bytes, bool _ending);
// Whether a paused receive side may read again: the backlog and (a stub's connection) the queue
// have drained to half their limits. Nothing is read while paused, so a drained backlog stays
// drained, and the backlog stops watching for it. Under the owner's send lock.
bool may_resume(Recv_backlog* _backlog, bool _server, size_t _queued_bytes);

// A heartbeat joins the queue unless no one owns the connection any more, its receive side has
// finished, or the queue is full: a peer that reads nothing would see it grow by a heartbeat a
// second, and one that reads gets the queued bytes, which tell it as much.
bool may_queue_heartbeat(bool _disowned, bool _recv_closed, const Send_queue& _queue);

// SESSION_LIMIT_ has passed since _since.
bool session_expired(vd_clock_t _since, vd_clock_t _now);

// The housekeeping's verdict on an established connection: keep it (and beat), or cut it off.
struct Idle_verdict {
    bool cut;
    bool blocked;  // shut in both directions, so that its stuck send ends too
};
// Cut off when the setting asks for it and the connection is:
// - silent: nothing arrived for SESSION_LIMIT_. Not judged while this side has paused reading:
//   the peer's heartbeats then sit unread, and the silence is this side's own doing.
// - blocked while closing: this side has queued the end of the stream (its stub or proxy is
//   gone) and not one byte got out for SESSION_LIMIT_.
// A queue that does not move ends nothing else while the peer still talks: a peer that has
// paused its own reading for a slow handler goes on sending heartbeats, and what waits for it is
// bounded by SEND_QUEUE_LIMIT (this side refuses more, and a stub stops reading requests), so a
// peer that never reads holds no more than that. _progress: when the send side last got bytes
// out or its queue last went busy. The caller holds the send lock for _queue.
Idle_verdict judge_idle(const Send_queue& _queue, vd_clock_t _progress, bool _recv_paused,
                        vd_clock_t _last_recv, vd_clock_t _now, bool _auto_disconnect);

}  // namespace Quor36
