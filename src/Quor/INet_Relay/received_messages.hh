// What the receive side of an established connection does with each message it reads, for any
// backend: what a header asks for next, and whether a complete message goes up. The backend
// reads the bytes, keeps the connection record and acts on the answers (reads the payload,
// queues the acknowledgement, hands the message up, gives the connection up).
#pragma once

#include <Quor/struct/drop_reasons.hh>
#include <Quor/struct/packet.hh>
#include <Vandrel/vd_clock.hh>

namespace Quor36 {

// What follows a header received in full.
enum class After_header {
    give_up,       // it announces more than MAX_MESSAGE_SIZE: the peer is cut off
    read_payload,  // its payload is read next, straight into the message's data block
    heartbeat,     // nothing goes up; the header block serves the next message
    acknowledged,  // an acknowledgement this side waits for: the oldest awaited return is done
    stray_ack,     // an acknowledgement of something this side never sends: dropped
    hand_up,       // a message without payload, complete: may_hand_up decides
};
struct Header_verdict {
    After_header next;
    bool ack_now;  // a return acknowledged as soon as its header is in (never when give_up)
};
// For the side (_server: a stub's connection) that read the header, _now when its bytes came;
// the message's times restart from its header fields.
Header_verdict judge_header(bool _server, Packet* _pkt, vd_clock_t _now);

// Whether a complete message may go up on this side (check_from_peer); a message that may not
// is counted in _drops and logged.
bool may_hand_up(bool _server, const Packet& _pkt, Drop_counters* _drops);

// Counts a message from a peer that goes nowhere, and logs why in one line.
void drop_from_peer(Drop_counters* _drops, Drop_reason _reason, const char* _why, const Packet& _pkt);

}  // namespace Quor36
