// The network relay as the rest of the library sees it: every socket of the process. The
// processor and the endpoints call the operations below; the relay hands what it receives up
// through the one function given to initialize_inet. Nothing above the relay knows how it waits
// for its sockets (epoll on Linux, in EPoll/).
//
// What a backend provides: every function declared here, with the contracts written at each,
// and these rules, which hold for any backend:
// - Tokens: a send that returns 0 takes the token's references; any other result leaves them
//   with the caller. A token handed upward that send_sdk_t refuses (non-zero) is freed by the
//   relay.
// - What goes up: only what peer_types.hh lets a peer hand this process (by side and by
//   transport); a received header passes the payload bound of relay_settings.hh before its
//   payload is read. Peer names are kept through peer_names.hh, never pointed into a buffer.
// - What a connection hands up is charged to its receive backlog (recv_backlog.hh), and the
//   connection is not read while that is over RECV_BACKLOG_LIMIT; what arrives by UDP is charged
//   to one backlog of the process, and dropped while that is over the same bound. Whoever takes a
//   message through send_sdk_t releases the charge when done with it (release_recv_backlog).
// - Connections report to the processor as control messages: connected and disconnected, to
//   the stub (from a client) or to the proxy (to a server). The loss of a proxy's connection is
//   reported once, and only while the proxy still owns it: a connection removed by del_client
//   reports nothing more, and nothing it receives goes up (its proxy may be gone, and a new one
//   for the same stub address must never hear of it).
// - The wire: the 20-byte header and its payload on TCP after the 1024-byte greeting each way,
//   one message per datagram on UDP, heartbeats once a second, acknowledgement of returns.
// - A backend writes only what is about its operating system (sockets, waiting for them, its
//   threads, the system calls) and takes the rest from the shared files beside this one: the
//   greeting, the checks on what goes up, pausing, heartbeats and the silence rule
//   (connection_rules.hh), the send queue and its vectored writes (send_queue.hh), the framing
//   of the stream (frame_cutter.hh), the acknowledgements (ack_book.hh), and counts every drop
//   through note_drop (drop_reasons.hh).
// - Threads: send_sdk_t is called from the relay's own threads and from the timer's call of
//   inet_interval_event, never from an application handler; it may call back into the send
//   functions on the same thread, so whatever the relay holds while it calls up must let it.
#pragma once

#include <cstddef>
#include <memory>

#include <Quor/INet_Relay/allowed_peers.hh>
#include <Quor/INet_Relay/recv_backlog.hh>
#include <Quor/Memory/quor_memory.hh>
#include <Quor/struct/drop_reasons.hh>
#include <Quor36/quor_error.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

// The processor's entry. 0: it took the token; anything else: the relay keeps and frees it.
using send_sdk_t = Error(Token, Packet*);

Error initialize_inet(send_sdk_t* _send_sdk);
Error start_inet();
void stop_inet();
void finalize_inet();

// Listens on _stub_addr's port (0: the system chooses) and opens the UDP socket of that port;
// the bound port is written back. 0 or a system error number. _allowed: the networks the stub
// accepts (null: the process's list), in force before anything is accepted.
Error add_server(Address* _stub_addr, std::shared_ptr<const Networks> _allowed = nullptr);
void del_server(Address _stub_addr);
// Opens the UDP socket of the stub's port and starts connecting. A failed connect is not
// reported here: the proxy simply never hears that it is connected.
Error add_client(Address _stub_addr, const char* _proxy_id);
void del_client(Address _stub_addr);

// 0: the relay owns the token. QUOR_ERR_OBJECT_IS_NOT_EXIST_: no established connection;
// QUOR_ERR_BUSY_LOCALHOST_: the connection's queue holds too much to take the message (the
// SEND_QUEUE_LIMIT setting); the caller keeps the token on either. A stub's answers to the
// requests and connects it received are never refused for the queue's size: the connection
// stops reading requests instead while its queue is over the limit.
Error send_tcp_client(Address _stub_addr, Token _token, Packet* _pkt);
Error send_tcp_server(Address _proxy_addr, Token _token, Packet* _pkt);
// 0: the relay owns the token. QUOR_ERR_OBJECT_IS_NOT_EXIST_ when no socket is open on the
// destination port; QUOR_ERR_BUSY_LOCALHOST_ when the datagrams queued on that socket leave no
// room for it (SEND_QUEUE_LIMIT, as for a connection: an empty queue takes any one); the caller
// keeps the token on either. The relay never writes into the token's data block, which the
// caller may share among several messages.
Error send_udp(Token _token, Packet* _pkt);

// Source-specific multicast on the UDP socket of _port, counted per (group, interface, source,
// port): the first add joins, the last matching drop leaves, and every successful add needs
// exactly one drop. add: 0, QUOR_ERR_OBJECT_IS_NOT_EXIST_ when the port has no socket, or the
// system's error number of a refused join (EADDRNOTAVAIL or ENODEV: no interface has the
// address _multicast_if; ENOBUFS: the host's limit of memberships is reached); the count is
// unchanged then. A membership still counted when its
// port's socket closes is made again when the port is opened again. drop of a membership that
// is not counted does nothing.
Error add_membership(IP _multicast_ip, IP _multicast_if, IP _source_ip, Port _port);
void drop_membership(IP _multicast_ip, IP _multicast_if, IP _source_ip, Port _port);

// Reference-counted UDP sockets, one per port number. 0 or a system error number.
Error add_udp(Address _addr);
void del_udp(Address _addr);

// The port under which the stub knows the established connection to it; 0 when none.
Port get_gate_port_of_local(Address _stub_addr);

// Once a second: connect and greeting time-outs, heartbeats, idle disconnects.
void inet_interval_event();

// For tests and diagnostics.
// The bytes waiting to be sent on an established connection, and the most that ever waited
// there; what it read and handed up that the processor still holds (recv_backlog.hh), and the
// most it ever held; whether its reading is paused. Zeros when there is no such connection.
// _peer: the proxy's address as accepted (server side), or the stub's address (client side).
struct Queued_bytes {
    size_t now = 0;
    size_t peak = 0;
    size_t backlog = 0;
    size_t backlog_peak = 0;
    bool paused = false;
};
Queued_bytes get_queued_bytes(Address _peer, bool _server_side);
// The same for the datagrams queued on the UDP socket of _port (now and peak only).
Queued_bytes get_udp_queued_bytes(Port _port);
// What the process received by UDP and has not handled yet, all sockets together, and the most
// it ever held (backlog and backlog_peak only).
Queued_bytes get_udp_backlog();
// What an established connection dropped (drop_reasons.hh), and the UDP socket of _port; zeros
// when there is none. A backend counts each drop through note_drop with the record's counters:
// messages from peers it refuses to hand upward because no processor could route them (control
// types, unknown types, acknowledgements or answers on the wrong side: unrouted), a gate port on
// the wrong side or a datagram that is no well-formed message (shorter than a header, another
// version, a size the datagram does not have: malformed; one no memory can hold: no_memory),
// datagrams that arrive while those waiting for handlers hold more than RECV_BACKLOG_LIMIT
// (recv_backlog_full), sends refused for the queue's bound (send_queue_full) or by the system
// (failed_send), what a disowned connection would still carry (disowned), and returns whose
// acknowledgement is no longer awaited (ack_list_overflow). The connection goes on after each.
Drop_counts get_connection_drops(Address _peer, bool _server_side);
Drop_counts get_udp_drops(Port _port);
// Datagrams sent to a multicast group, and the users of one membership (see add_membership).
size_t get_sent_multicast_count();
size_t get_membership_users(IP _multicast_ip, IP _multicast_if, IP _source_ip, Port _port);

}  // namespace Quor36
