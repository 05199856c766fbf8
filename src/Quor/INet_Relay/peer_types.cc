#include "peer_types.hh"

#include <Quor/struct/msg_types.hh>

namespace Quor36 {

// An answer is acknowledged by the side that receives it, which is the side its sender is not;
// an acknowledgement goes back to the answer's sender.
bool is_acked_by_client(EMsg _type) {
    const Msg_type_info& info = msg_info(_type);
    return info.ack != EMsg::null && info.sender == Msg_side::stub;
}

bool is_acked_by_server(EMsg _type) {
    const Msg_type_info& info = msg_info(_type);
    return info.ack != EMsg::null && info.sender == Msg_side::proxy;
}

bool needs_ack(EMsg _type) {
    return msg_info(_type).ack != EMsg::null;
}

bool may_wait_for_gathering(EMsg _type) {
    return _type == EMsg::event;
}

bool is_answer_to_proxy(EMsg _type) {
    const Msg_type_info& info = msg_info(_type);
    if (info.sender != Msg_side::stub) return false;
    return info.role == Msg_role::answer || info.role == Msg_role::error_answer ||
           info.role == Msg_role::confirm || info.role == Msg_role::reject;
}

bool is_ack_type(EMsg _type) {
    return msg_info(_type).role == Msg_role::ack;
}

bool is_ack_expected_by_server(EMsg _type) {
    return is_ack_type(_type) && msg_info(_type).sender == Msg_side::proxy;
}

bool is_ack_expected_by_client(EMsg _type) {
    return is_ack_type(_type) && msg_info(_type).sender == Msg_side::stub;
}

namespace {

// What a connection hands its processor: the types the peer's side sends over TCP, but not the
// heartbeats and acknowledgements, which the relay consumes itself.
bool is_routable_from(EMsg _type, Msg_side _peer) {
    const Msg_type_info& info = msg_info(_type);
    return info.over_tcp && info.sender == _peer && info.role != Msg_role::ack;
}

}  // namespace

bool is_routable_to_stub(EMsg _type) {
    return is_routable_from(_type, Msg_side::proxy);
}

bool is_routable_to_proxy(EMsg _type) {
    return is_routable_from(_type, Msg_side::stub);
}

bool is_routable_datagram(EMsg _type) {
    return msg_info(_type).over_udp;
}

}  // namespace Quor36
