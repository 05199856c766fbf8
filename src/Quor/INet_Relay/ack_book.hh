// The acknowledgement of returns on a connection. A side that writes a return (the types for
// which needs_ack holds) keeps it until the peer acknowledges it; acknowledgements retire the
// kept returns in order, oldest first, and what a silent peer never acknowledged becomes the
// cancel of its exchange when the connection is cut. The side that receives a return answers it
// with its acknowledgement at once: the same header, addresses swapped, type switched to the
// ack, no payload.
#pragma once

#include <cstddef>
#include <mutex>

#include <Quor/Memory/quor_memory.hh>
#include <Quor/struct/drop_reasons.hh>
#include <Quor/struct/msg_types.hh>
#include <Quor/struct/packet.hh>

#include "send_queue.hh"

namespace Quor36 {

struct Ack_book {
    // Returns written on this connection and not yet acknowledged, oldest first.
    token_queue_t ack_wait_q;
    std::recursive_mutex ack_wait_q_lock;  // taken inside the send lock, or alone

    // _token is about to be written: a return keeps its header here, the oldest forgotten (and
    // counted in _drops) past c_ack_wait_limit, so a peer that never acknowledges cannot grow it.
    void wait(Token _token, Drop_counters* _drops);
    // The peer acknowledged the oldest.
    void acknowledged();
    // The oldest kept return, taken out; an empty token when none is left.
    Token take_oldest();
    // Releases everything kept (the connection is destroyed).
    void release_all();
};

// Whether the side (_server: a stub's connection) answers a received message of _type with an
// acknowledgement, and whether an acknowledgement of _type is one this side waits for.
bool acked_on_receipt(bool _server, EMsg _type);
bool ack_expected(bool _server, EMsg _type);
// The acknowledgement of the received return _pkt, in a new header block.
Token make_ack(const Packet& _pkt);

}  // namespace Quor36
