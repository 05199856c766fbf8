/*
 * Decides, per received header, what the connection does next, and lets a complete message up only
 * through check_from_peer, counting and logging each drop.
 */
#include "received_messages.hh"

#include <Quor/quor_log.hh>

#include "ack_book.hh"
#include "connection_rules.hh"
#include "peer_types.hh"
#include "relay_settings.hh"

namespace Quor36 {

Header_verdict judge_header(bool _server, Packet* _pkt, vd_clock_t _now) {
    _pkt->determine_arrival_clock(_now);
    const Pksize size = _pkt->get_data_size();
    // Checked before the type is looked at, so an oversized header gives up with ack_now false
    // whatever its type.
    if (size > g_relay_settings.max_message_size) return {After_header::give_up, false};
    const EMsg type = _pkt->get_msg_type();
    const bool ack_now = acked_on_receipt(_server, type);
    // A header that announces payload has it read whatever its type; the heartbeat and
    // acknowledgement checks below apply only to empty messages.
    if (size != 0) return {After_header::read_payload, ack_now};
    if (_pkt->is_heartbeat()) return {After_header::heartbeat, ack_now};
    if (is_ack_type(type))
        return {ack_expected(_server, type) ? After_header::acknowledged : After_header::stray_ack, ack_now};
    return {After_header::hand_up, ack_now};
}

bool may_hand_up(bool _server, const Packet& _pkt, Drop_counters* _drops) {
    switch (check_from_peer(_server, _pkt)) {
        case Peer_message::routable:
            return true;
        case Peer_message::wrong_gate_port:
            drop_from_peer(_drops, Drop_reason::malformed, "gate port", _pkt);
            return false;
        case Peer_message::unroutable:
            // Falls through to the shared drop below, counted as unrouted.
            break;
    }
    drop_from_peer(_drops, Drop_reason::unrouted, "type", _pkt);
    return false;
}

// Counts before logging; _why names the check that failed, as "gate port" or "type".
void drop_from_peer(Drop_counters* _drops, Drop_reason _reason, const char* _why, const Packet& _pkt) {
    note_drop(_drops, _reason);
    log_line(Log_kind::error, "relay: dropped a message from a peer (%s, type %u)\n", _why,
             unsigned(_pkt.get_msg_type()));
}

}  // namespace Quor36
