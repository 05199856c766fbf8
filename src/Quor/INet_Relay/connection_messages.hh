// The messages a relay backend makes for its processor about a connection, the same for every
// backend: the connected and disconnected notices, the addresses stamped on what the connection
// receives, and the error answers for what a lost connection never sent or never heard
// acknowledged.
#pragma once

#include <Quor/Memory/bounce.hh>
#include <Quor/Memory/quor_memory.hh>
#include <Quor/struct/emsg.hh>
#include <Quor/struct/packet.hh>
#include <Quor36/quor_typedef.hh>

#include "ack_book.hh"
#include "send_queue.hh"

namespace Quor36 {

// The local end as the processor knows it: this host, the gate port, the local name.
inline Address processor_local(Port _gate_port_of_local, const char* _local_id) {
    return Address(QUOR_LOCAL_HOST_, _gate_port_of_local, _local_id);
}

// The connected or disconnected notice _code (a ctrl message); it says whose: a proxy's (to/from
// the server) or a stub's (from the client). _local_ip: the connection's own address.
Token make_connection_notice(IP _local_ip, Address _local, Address _remote, Msg_code _code);

// Readies _pkt for the next message the connection receives: addressed from the peer to this
// end (_server: a stub's connection), no arrival time yet, no limit.
void address_from_peer(Packet* _pkt, IP _local_ip, Address _local, Address _remote, bool _server);

// Empties a lost connection's queue: each request goes back to its sender as an error answer
// (QUOR_ERR_NOT_CONNECTED_TCP_) through _deliver when _answer holds; the rest is released.
template <typename Deliver>
void bounce_all(token_queue_t* _queue, bool _answer, Deliver _deliver) {
    while (!_queue->empty()) {
        Token t = _queue->front();
        _queue->pop_front();
        if (!t.has_header()) continue;
        t.free_data();
        if (_answer) {
            Token bounce = make_bounce(*t.get_header_packet(), QUOR_ERR_NOT_CONNECTED_TCP_);
            if (bounce.has_header()) _deliver(bounce);
        }
        t.free_header();
    }
}

// The returns a silent peer never acknowledged become cancels of their exchanges
// (QUOR_ERR_DISCONNECTED_TCP_), handed to _deliver oldest first.
template <typename Deliver>
void cancel_unacknowledged(Ack_book* _book, Deliver _deliver) {
    for (;;) {
        Token entry = _book->take_oldest();
        if (!entry.has_header()) return;
        Token cancel = make_bounce(*entry.get_header_packet(), QUOR_ERR_DISCONNECTED_TCP_);
        if (cancel.has_header()) _deliver(cancel);
        entry.free();
    }
}

}  // namespace Quor36
