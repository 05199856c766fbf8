// The wire side of name discovery: building and reading the named-stubs announcement and the
// name request, and the one door through which naming datagrams leave the process.
//
// Announcement payload, integers in host order (little-endian):
//   0  u16 size         number of records
//   2  u16 record_size  bytes per record (at least 11: 8 + 2 + a name of at least its zero)
//   4  u32 reserved     written as zero, never read
//   8  records, back to back; record i at 8 + i * record_size:
//        0  u64 age_clk  written as zero, never read
//        8  u16 port
//       10  name, zero-terminated, zero-padded to the end of the record
// Request payload: the name and its terminating zero.
//
// Everything read here comes from anyone on the LAN: every offset is checked against the
// payload length before it is read, and the name table never grows past fixed bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <Quor/Memory/quor_memory.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

constexpr size_t named_stubs_head_size = 8;
constexpr size_t named_stub_record_fixed = 10;  // age_clk and port, before the name
constexpr size_t named_stub_record_min = named_stub_record_fixed + 1;
constexpr size_t named_stub_record_max = 0xFFFF;  // record_size travels in 16 bits
constexpr int named_stub_ttl = 8;  // countdowns an announced address survives without a refresh

// Bounds on what peers can make this process remember. A flood of made-up names fills the table
// up to here and no further; entries already known keep being refreshed.
constexpr size_t remote_name_count_max = 4096;
constexpr size_t remote_addresses_per_name_max = 64;
// The longest stub name, on both ends of an announcement: a record with a longer one is skipped,
// so a local stub is refused a longer name at start (nobody could find it, and the records of
// every other name would grow with it) and a proxy URL naming one is refused as well.
constexpr size_t stub_name_length_max = 1023;

// The announcement of _stubs, or an empty vector when there is nothing to announce or the
// record size would not fit its 16-bit field. Names longer than _stub_name_max are cut.
std::vector<uint8_t> build_named_stubs_payload(const std::map<std::string, Port>& _stubs,
                                               size_t _stub_name_max);

// The one-record answer to a request whose payload was _request_size bytes long; empty when the
// record size would not fit its 16-bit field.
std::vector<uint8_t> build_named_stub_answer(const std::string& _name, Port _port, size_t _request_size);

// Calls _learn(name, port) for every well-formed record of an announcement. Records that do not
// lie wholly inside the payload, names without their zero inside the record, empty or
// over-long names and port 0 are skipped; a record_size below 11 or a payload shorter than
// its fixed head makes the whole payload ignored. Returns the number of records passed on.
size_t parse_named_stubs(const uint8_t* _data, size_t _size,
                         const std::function<void(const std::string&, Port)>& _learn);

// The name asked for by a request, or false when its terminating zero is missing or the name
// is empty.
bool parse_named_stub_request(const uint8_t* _data, size_t _size, std::string* _name_);

// Where naming datagrams go: the relay's send_udp. Tests and the fuzz target point it at a
// catcher; whatever it is, it takes the token on 0 and leaves it with the caller otherwise.
using naming_send_t = Error (*)(Token, Packet*);
extern naming_send_t g_naming_send;

// Builds one ctrl_datagram of _code carrying a copy of _payload and sends it to _ip at
// _name_port. Allocation failure skips it; a refused token is freed.
void send_naming_datagram(Msg_code _code, const std::vector<uint8_t>& _payload, IP _ip, Port _name_port);

}  // namespace Quor36
