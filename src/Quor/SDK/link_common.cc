/*
 * Builds and sends header-only link notices, reads the outcome of a reply to a link request, and
 * derives the multicast group of an information from its stub's port and code.
 */
#include "link_common.hh"

#include <cstring>
#include <limits>

namespace Quor36 {

void send_link_notice(const Sender& _send, EMsg _type, Msg_code _code, Msg_num _num, IP _mct_if) {
    Token token;
    token.alloc_header_force();
    Packet* pkt = token.get_header_packet();
    pkt->initialize_packet(_mct_if, Vandrel::vd_clock(), std::numeric_limits<double>::max());
    pkt->initialize_header(0, _num, _type, _code, QUOR_ERR_NONE_);
    // The token is freed here only when the send refuses it.
    if (_send(token) != QUOR_ERR_NONE_) token.free();
}

Error link_outcome(const Packet& _reply) {
    const Error error = _reply.header.error;
    // Only a confirm passes its error through, 0 included; a reject or other refusal carrying 0
    // becomes QUOR_ERR_UNKNOWN_, so a refusal never reads as success.
    if (msg_info(_reply.header.type).role == Msg_role::confirm) return error;
    return error != QUOR_ERR_NONE_ ? error : QUOR_ERR_UNKNOWN_;
}

IP information_group(Port _stub_port, Msg_code _code) {
    // Port 7000 is 0x1B58, so its low byte is 0x58 (88); memcpy keeps this byte order in memory,
    // so 232 comes first whatever the host's byte order.
    const uint8_t bytes[4] = {232, uint8_t(_stub_port & 0xFF), uint8_t(_code >> 8), uint8_t(_code & 0xFF)};
    IP group;
    std::memcpy(&group, bytes, sizeof group);
    return group;
}

}  // namespace Quor36
