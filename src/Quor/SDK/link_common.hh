// What both sides of the three link patterns (event, command, information) share below their
// endpoint-specific machinery: the bare notices that end a link, and the reading of a reply to
// a link request.
#pragma once

#include <Quor/SDK/request_common.hh>
#include <Quor/struct/msg_types.hh>

namespace Quor36 {

// Sends a header-only link notice of _type (a proxy's shutdown, a stub's disconnect) with an
// infinite limit, so that it is never dropped for its age. The header block is waited for; a
// notice the connection refuses is dropped.
void send_link_notice(const Sender& _send, EMsg _type, Msg_code _code, Msg_num _num, IP _mct_if);

// The outcome a reply to a link request reports: 0 for a confirm without error, otherwise the
// refusal it carries (a reject, the loss of the connection); a reply that refuses without
// saying why counts as QUOR_ERR_UNKNOWN_, and a confirm that carries an error as that error.
Error link_outcome(const Packet& _reply);

// The address under which a link is booked: ip and port only, since an id is a borrowed
// pointer that would outlive its text in a book.
inline Address link_key(Address _addr) {
    return Address(_addr.ip, _addr.port);
}

// The multicast group of an information: in network order 232, the low byte of the stub's
// port, then the code's high and low bytes (code 0x0102 of a stub on port 7000: 232.88.1.2).
IP information_group(Port _stub_port, Msg_code _code);

}  // namespace Quor36
