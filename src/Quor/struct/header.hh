// The 20-byte wire header that precedes every message's payload. Multi-byte fields are
// little-endian: the hosts' own order, written without conversion.
#pragma once

#include <cstddef>
#include <cstdint>

#include <Quor36/quor_error.hh>
#include <Quor36/quor_typedef.hh>

#include "emsg.hh"
#include "packet_time.hh"

namespace Quor36 {

struct Header {
    Version ver : 3;   // byte 0, bits 0-2: c_version
    Priority prt : 5;  // byte 0, bits 3-7: c_priority_0
    EMsg type;
    Port gport;           // client gate port: non-zero on messages to a stub, 0 on messages to a proxy
    Packet_time limit;    // remaining time limit
    Packet_time elapsed;  // time spent so far
    Msg_code code;        // message code, or a control code
    Msg_num num;          // request number; answers repeat it
    Error error;
    Pksize size;  // payload bytes that follow

    // Sets version, priority, type, code, num, error and size; gport and the times stay.
    void init(Pksize _size, const Msg_num& _num, const EMsg& _type, Msg_code _code, Error _error);

    // Request to its answer (connect to confirm). The four signal requests lose their payload.
    bool backward_return_switch();
    // Bounce to the sender with _error: request to error return, connect to reject, answer to
    // cancel (link confirm to shutdown) with an infinite limit. The payload is dropped.
    bool backward_error_switch(Error _error);
    // Same direction, carrying _error: request to cancel (connect to shutdown), answer to error
    // return (confirm to reject). The payload is dropped; the limit stays.
    bool forward_error_switch(Error _error);
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire header is written in host order");
static_assert(offsetof(Header, type) == 1, "wire offset of type");
static_assert(offsetof(Header, gport) == 2, "wire offset of gport");
static_assert(offsetof(Header, limit) == 4, "wire offset of limit");
static_assert(offsetof(Header, elapsed) == 6, "wire offset of elapsed");
static_assert(offsetof(Header, code) == 8, "wire offset of code");
static_assert(offsetof(Header, num) == 10, "wire offset of num");
static_assert(offsetof(Header, error) == 12, "wire offset of error");
static_assert(offsetof(Header, size) == 16, "wire offset of size");
static_assert(sizeof(Header) == 20, "the wire header is 20 bytes");

// The ack type of a return (call_return to call_return_ack and so on); other types map to
// themselves. Used for acknowledgements on TCP.
EMsg ack_type_of(EMsg _type);

}  // namespace Quor36
