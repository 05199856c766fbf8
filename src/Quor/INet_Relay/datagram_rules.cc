/*
 * Judges a received datagram in two steps, header then whole, and addresses it. prepare_datagram
 * sets the destination port before the read. accept_datagram_header stamps arrival and sender once
 * the peeked header passes. accept_datagram may then replace the sender port with the gate port
 * the message names.
 */
#include "datagram_rules.hh"

#include <limits>

#include <Quor/struct/msg_types.hh>

#include "peer_types.hh"
#include "relay_settings.hh"

namespace Quor36 {

namespace {

// Only a proxy's connection has a gate port: what a stub sends never carries one.
bool claims_gate_port_wrongly(const Packet& _pkt) {
    // A non-zero gate port is wrong only on a type whose sender is the stub side.
    return _pkt.get_client_gate_port() != 0 && msg_info(_pkt.get_msg_type()).sender == Msg_side::stub;
}

}  // namespace

void prepare_datagram(Packet* _pkt, Port _port) {
    _pkt->initialize_packet(0, Vandrel::zclk, std::numeric_limits<double>::max());
    _pkt->src = Address(0, 0);
    _pkt->dst = Address(QUOR_LOCAL_HOST_, _port);
}

bool accept_datagram_header(Packet* _pkt, size_t _peeked, IP _from_ip, Port _from_port, vd_clock_t _now) {
    if (_peeked < sizeof(Header) || !_pkt->is_right_version()) return false;
    const size_t size = _pkt->get_data_size();
    // Both bounds apply: c_max_udp_payload is 65487 (65535 - 20 - 8 - 20), so a header announcing
    // 70000 bytes is refused whatever MAX_MESSAGE_SIZE says.
    if (size > c_max_udp_payload || size > g_relay_settings.max_message_size) return false;
    _pkt->determine_arrival_clock(_now);
    _pkt->set_src_ip(_from_ip);
    _pkt->set_src_port(_from_port);
    _pkt->set_mct_if(QUOR_LOCAL_HOST_);
    return true;
}

bool accept_datagram(Packet* _pkt, size_t _read, Drop_reason* _reason_) {
    if (_read < sizeof(Header) + _pkt->get_data_size() || claims_gate_port_wrongly(*_pkt)) {
        *_reason_ = Drop_reason::malformed;
        return false;
    }
    // The sender port is rewritten before the routing check, so it is already changed when an
    // unrouted datagram is refused.
    if (_pkt->get_client_gate_port() != 0) _pkt->set_src_port(_pkt->get_client_gate_port());
    if (!is_routable_datagram(_pkt->get_msg_type())) {
        *_reason_ = Drop_reason::unrouted;
        return false;
    }
    return true;
}

}  // namespace Quor36
