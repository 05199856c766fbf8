// What a received datagram must be to go up, for any backend. A datagram is a 20-byte header
// followed by `size` payload bytes; the backend peeks at the header first, then reads the
// header and the payload straight into the message's blocks. These rules judge the bytes at
// each of the two steps and address the message; the backend makes the system calls, reads a
// refused datagram away and counts the drop.
#pragma once

#include <cstddef>

#include <Quor/struct/drop_reasons.hh>
#include <Quor/struct/header.hh>
#include <Quor/struct/packet.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

// The largest payload one IPv4 UDP datagram can carry behind our 20-byte header: 65535 less
// the IPv4 header (20) and the UDP header (8).
constexpr size_t c_max_udp_payload = 65535 - 20 - 8 - sizeof(Header);

// Makes the header block ready to receive a datagram on local port _port.
void prepare_datagram(Packet* _pkt, Port _port);

// The header peeked (_peeked bytes of it) is whole, of our version, and announces a payload
// that one datagram can carry and MAX_MESSAGE_SIZE allows. When it is, the message is stamped
// with its arrival (_now) and its sender (_from_ip, _from_port) and true is returned; when not,
// the datagram is malformed.
bool accept_datagram_header(Packet* _pkt, size_t _peeked, IP _from_ip, Port _from_port, vd_clock_t _now);

// The datagram read (_read bytes, header included). True when it goes up with the header and
// the first `size` payload bytes; bytes beyond them are not part of the message (a backend that
// reads no further than the header's size never sees them, one that must read the whole
// datagram ignores them). Its sender is then the proxy's connection it names. Otherwise
// *_reason_ says why it is dropped: it is shorter than its header says, or claims a gate port
// that only a proxy's messages carry (malformed), or is no type the processor routes
// (unrouted).
bool accept_datagram(Packet* _pkt, size_t _read, Drop_reason* _reason_);

}  // namespace Quor36
