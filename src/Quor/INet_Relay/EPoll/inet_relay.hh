// The network relay: every socket of the library, on Linux epoll. Received messages go up to
// the processor through the function handed to initialize_inet; outgoing messages come down
// through the send functions below.
#pragma once

#include <cstddef>

#include <Quor/Memory/quor_memory.hh>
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
// the bound port is written back. 0 or a system error number.
Error add_server(Address* _stub_addr);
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

// The bytes waiting to be sent on an established connection, and the most that ever waited
// there; zeros when there is no such connection (for tests). _peer: the proxy's address as
// accepted (server side), or the stub's address (client side).
struct Queued_bytes {
    size_t now = 0;
    size_t peak = 0;
};
Queued_bytes get_queued_bytes(Address _peer, bool _server_side);
// 0: the relay owns the token. QUOR_ERR_OBJECT_IS_NOT_EXIST_ when no socket is open on the
// destination port; the caller keeps the token then.
Error send_udp(Token _token, Packet* _pkt);

// Source-specific multicast on the UDP socket of _port. 0 or a system error number
// (QUOR_ERR_OBJECT_IS_NOT_EXIST_ when the port has no socket).
Error add_membership(IP _multicast_ip, IP _multicast_if, IP _source_ip, Port _port);
void drop_membership(IP _multicast_ip, IP _multicast_if, IP _source_ip, Port _port);

// Reference-counted UDP sockets, one per port number. 0 or a system error number.
Error add_udp(Address _addr);
void del_udp(Address _addr);

// The port under which the stub knows the established connection to it; 0 when none.
Port get_gate_port_of_local(Address _stub_addr);

// Once a second: connect and greeting time-outs, heartbeats, idle disconnects.
void inet_interval_event();

// Listening and UDP records alive, closed ones not yet freed included (for tests).
size_t get_live_listener_record_count();
size_t get_live_udp_record_count();

// Messages from peers that the relay refused to hand upward because no processor could route
// them (control types, unknown types, acknowledgements or answers that arrived on the wrong
// side), and datagrams that are no well-formed message (shorter than a header, another version,
// a size the datagram does not have or no memory can hold, a gate port on a stub's message).
// The connection goes on after each.
size_t get_dropped_peer_message_count();
// Datagrams the system refused to send (no route to the destination, too large): lost.
size_t get_failed_udp_send_count();

}  // namespace Quor36
