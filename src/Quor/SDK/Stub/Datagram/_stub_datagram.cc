#include "_stub_datagram.hh"

#include <cstring>
#include <limits>

#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_datagram.hh>

namespace Quor36 {

_Stub_datagram::_Stub_datagram(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind,
                               Stub_datagram* _mp_)
    : _Stub_method(_op_, _code, _kind, Msg_family::datagram), mp(_mp_) {}

// The stub's port stays open while the registry is held, so the relay has a socket to send from.
// What becomes of the datagram after the hand-over is the network's business: a send the system
// refuses (no route) is counted by the relay, and the result stays 0. A hand-over the relay
// refuses for its full queue is reported.
Error _Stub_datagram::cast(IP _ip, const void* _data_, Pksize _size) {
    Registry_hold hold;
    if (!endpoint_created(endpoint)) return QUOR_ERR_IS_NOT_CREATED_;
    if (_size > QUOR_MAX_DATAGRAM_SIZE_) return QUOR_ERR_TOO_BIG_SIZE_;
    const Pksize size = _data_ == nullptr ? 0 : _size;
    Token message;
    if (message.alloc_header() != QUOR_ERR_NONE_) return QUOR_ERR_EMPTY_QUOR_MEMORY_;
    if (size != 0 && message.alloc_data(size) != QUOR_ERR_NONE_) {
        message.free();
        return QUOR_ERR_EMPTY_QUOR_MEMORY_;
    }
    if (size != 0) std::memcpy(message.get_data(), _data_, size);
    Packet* pkt = message.get_header_packet();
    pkt->initialize_packet(QUOR_LOCAL_HOST_, hold.start, std::numeric_limits<double>::max());
    pkt->initialize_header(size, endpoint->get_msg_num(), EMsg::datagram, code, QUOR_ERR_NONE_);
    pkt->set_to_proxy(Address(_ip, endpoint->stub_addr.port), endpoint->stub_addr);
    const Error sent = send_udp(message, pkt);
    if (sent == QUOR_ERR_NONE_) return QUOR_ERR_NONE_;
    message.free();
    return sent == QUOR_ERR_BUSY_LOCALHOST_ ? sent : QUOR_ERR_NONE_;
}

}  // namespace Quor36
