/*
 * Builds the messages a connection hands its processor: a connection notice stamped with the
 * current clock and no limit, and a header packet readied for what the peer sends next. The side a
 * message belongs to decides its addressing: set_to_proxy takes (local, remote) and set_to_stub
 * takes (remote, local).
 */
#include "connection_messages.hh"

#include <limits>

#include <Vandrel/vd_clock.hh>

namespace Quor36 {

Token make_connection_notice(IP _local_ip, Address _local, Address _remote, Msg_code _code) {
    const bool lost =
        _code == c_mccr_tcp_disconnected_from_server || _code == c_mccr_tcp_disconnected_from_client;
    Token t;
    t.alloc_header_force();
    Packet* pkt = t.get_header_packet();
    pkt->initialize_packet(_local_ip, Vandrel::vd_clock(), std::numeric_limits<double>::max());
    // Only the two disconnected codes carry QUOR_ERR_DISCONNECTED_TCP_; a connected notice carries
    // no error.
    pkt->initialize_header(0, 0, EMsg::ctrl, _code, lost ? QUOR_ERR_DISCONNECTED_TCP_ : QUOR_ERR_NONE_);
    const bool to_proxy =
        _code == c_mccr_tcp_connected_to_server || _code == c_mccr_tcp_disconnected_from_server;
    // Both proxy codes are about a connection to a server; every other code, including the client
    // disconnect, is addressed to the stub.
    if (to_proxy) {
        pkt->set_to_proxy(_local, _remote);
    } else {
        pkt->set_to_stub(_remote, _local);
    }
    return t;
}

void address_from_peer(Packet* _pkt, IP _local_ip, Address _local, Address _remote, bool _server) {
    _pkt->initialize_packet(_local_ip, Vandrel::zclk, std::numeric_limits<double>::max());
    if (_server) {
        _pkt->set_to_stub(_remote, _local);
    } else {
        _pkt->set_to_proxy(_local, _remote);
    }
}

}  // namespace Quor36
