// Announcing the local named stubs, learning and ageing the remote ones, direct name requests
// and snapshots of the remote table.
#include "named_stubs.hh"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/INet_Relay/interface_scope.hh>
#include <Quor/quor_log.hh>
#include <Quor36/quor_utility.hh>
#include <Vandrel/vd_inet.hh>

#include "quor_processor.hh"

namespace Quor36 {

// Every naming datagram leaves through this pointer, so replacing it redirects all of
// send_naming_datagram's output. The replacement must take the token when it returns 0, because
// the caller frees the token on any other result.
naming_send_t g_naming_send = &send_udp;

namespace {

constexpr IP loopback_broadcast = 0xFFFFFF7F;  // 127.255.255.255 in network order
constexpr size_t record_port_offset = 8;       // a record's age_clk comes first, then its port

// Copies through memcpy instead of casting, so a u16 at any offset inside a received payload is
// read without an unaligned access. The value stays in host order, as the wire format says.
uint16_t read_u16(const uint8_t* _at) {
    uint16_t value;
    std::memcpy(&value, _at, sizeof value);
    return value;
}

void write_u16(uint8_t* _at, uint16_t _value) {
    std::memcpy(_at, &_value, sizeof _value);
}

// Fills the port and name of an already zero-filled record and leaves age_clk as zeros. The name
// field is _record_size minus 10 bytes: with record_size 14 the field is 4 bytes, so a 6-character
// name is cut to 3 and the fourth byte stays its zero.
void write_record(uint8_t* _record, size_t _record_size, Port _port, const std::string& _name) {
    write_u16(_record + record_port_offset, _port);
    const size_t field = _record_size - named_stub_record_fixed;
    // The last byte of the name field stays zero, whatever the name's length.
    std::memcpy(_record + named_stub_record_fixed, _name.data(), std::min(_name.size(), field - 1));
}

}  // namespace

std::vector<uint8_t> build_named_stubs_payload(const std::map<std::string, Port>& _stubs,
                                               size_t _stub_name_max) {
    // With no stubs there is nothing to announce, and more than 65535 records would not fit the
    // u16 count.
    if (_stubs.empty() || _stubs.size() > 0xFFFF) return {};
    // record_size is _stub_name_max plus 11 and must fit in 16 bits, so _stub_name_max may be at
    // most 65524.
    if (_stub_name_max > named_stub_record_max - named_stub_record_min) return {};
    // Every record has one size, taken from the longest name so that each name keeps its zero.
    // With stub_name_max 5, each record is 16 bytes: 10 fixed, 5 of name and 1 zero.
    const size_t record_size = _stub_name_max + named_stub_record_min;
    // Zero-filled, which supplies the reserved head bytes, every age_clk, and the padding and
    // terminator after each name.
    std::vector<uint8_t> payload(named_stubs_head_size + _stubs.size() * record_size, 0);
    write_u16(payload.data(), static_cast<uint16_t>(_stubs.size()));
    write_u16(payload.data() + 2, static_cast<uint16_t>(record_size));
    uint8_t* record = payload.data() + named_stubs_head_size;
    for (const auto& [name, port] : _stubs) {
        write_record(record, record_size, port, name);
        record += record_size;
    }
    return payload;
}

std::vector<uint8_t> build_named_stub_answer(const std::string& _name, Port _port, size_t _request_size) {
    // Checked before 10 is added, so record_size can never exceed the 16-bit field.
    if (_request_size > named_stub_record_max - named_stub_record_fixed) return {};
    const size_t record_size = _request_size + named_stub_record_fixed;
    // The name needs its length plus one byte of field. A 4-byte request for "abc" gives a 14-byte
    // record, and 3 < 4 passes. An empty request gives 10, below the minimum of 11.
    if (record_size < named_stub_record_min || _name.size() >= _request_size) return {};
    std::vector<uint8_t> payload(named_stubs_head_size + record_size, 0);
    write_u16(payload.data(), 1);
    write_u16(payload.data() + 2, static_cast<uint16_t>(record_size));
    write_record(payload.data() + named_stubs_head_size, record_size, _port, _name);
    return payload;
}

size_t parse_named_stubs(const uint8_t* _data, size_t _size,
                         const std::function<void(const std::string&, Port)>& _learn) {
    if (_data == nullptr || _size < named_stubs_head_size) return 0;
    const size_t count = read_u16(_data);
    const size_t record_size = read_u16(_data + 2);
    // Below 11 a record could not hold a name's zero, and the check also keeps record_size nonzero
    // for the division below. For example, _size 40, record_size 16 and count 5 read only
    // (40-8)/16 = 2 records.
    if (record_size < named_stub_record_min) return 0;
    // Only the records that fit wholly inside the payload; a count that overruns it is cut.
    const size_t fitting = std::min(count, (_size - named_stubs_head_size) / record_size);
    size_t learned = 0;
    for (size_t i = 0; i < fitting; ++i) {
        const uint8_t* record = _data + named_stubs_head_size + i * record_size;
        const char* name = reinterpret_cast<const char*>(record + named_stub_record_fixed);
        const size_t field = record_size - named_stub_record_fixed;
        // The zero must lie inside this record's name field. Without it, reading the name would
        // run into the next record or past the payload, so such a record is skipped.
        const void* zero = std::memchr(name, 0, field);
        if (zero == nullptr) continue;
        const size_t length = static_cast<size_t>(static_cast<const char*>(zero) - name);
        const Port port = read_u16(record + record_port_offset);
        // The length limit is the same one create_stub applies to local names, so a name that
        // passes here can also be announced locally.
        if (length == 0 || length > stub_name_length_max || port == 0) continue;
        _learn(std::string(name, length), port);
        ++learned;
    }
    return learned;
}

// The name ends at the first zero and any bytes after it are ignored. The caller still passes the
// whole payload size on, and that size sets the answer's record size.
bool parse_named_stub_request(const uint8_t* _data, size_t _size, std::string* _name_) {
    if (_data == nullptr || _size == 0) return false;
    const void* zero = std::memchr(_data, 0, _size);
    // zero == _data means the first byte is zero, which is an empty name.
    if (zero == nullptr || zero == _data) return false;
    _name_->assign(reinterpret_cast<const char*>(_data), static_cast<const uint8_t*>(zero) - _data);
    return true;
}

void send_naming_datagram(Msg_code _code, const std::vector<uint8_t>& _payload, IP _ip, Port _name_port) {
    Token token;
    if (token.alloc_header() != QUOR_ERR_NONE_) return;
    // If the data block cannot be had, the header taken just before is released here, so that
    // failure leaks nothing.
    if (token.alloc_data(_payload.size()) != QUOR_ERR_NONE_) {
        token.free();
        return;
    }
    std::memcpy(token.get_data(), _payload.data(), _payload.size());
    Packet* pkt = token.get_header_packet();
    pkt->initialize_packet(QUOR_LOCAL_HOST_, Vandrel::vd_clock(), std::numeric_limits<double>::infinity());
    pkt->initialize_header(static_cast<Pksize>(_payload.size()), 0, EMsg::ctrl_datagram, _code,
                           QUOR_ERR_NONE_);
    // Both ends use name_port. A receiver answers a request by sending to the source ip at its own
    // name_port, never at a port taken from the packet.
    pkt->src = Address(0, _name_port);
    pkt->dst = Address(_ip, _name_port);
    pkt->set_client_gate_port(0);
    if (g_naming_send(token, pkt) != QUOR_ERR_NONE_) token.free();
}

namespace {

// The payload bytes of a received datagram: never more than its data block really holds.
size_t received_payload(Token _token, const Packet* _pkt, const uint8_t** _data_) {
    *_data_ = _token.get_data();
    if (*_data_ == nullptr || _pkt == nullptr) return 0;
    // The size the header claims is capped by the allocated data block, so the parsers never read
    // past the block whatever the header says.
    return std::min<size_t>(_pkt->get_data_size(), get_data_size(_token.data_mm));
}

// This host's addresses, read once per received announcement and only when needed: its own
// stubs come back by loopback and by each interface's broadcast, under one port and several
// addresses, and are one stub all the same.
class Own_addresses {
public:
    // QUOR_LOCAL_HOST_ matches without reading the interface table. Any other ip causes at most
    // one table read per object, and each object lives for one received announcement.
    bool has(IP _ip) {
        if (_ip == QUOR_LOCAL_HOST_) return true;
        if (!read_) {
            Vandrel::get_ip4_if_table(&interfaces_);
            read_ = true;
        }
        return std::any_of(interfaces_.begin(), interfaces_.end(),
                           [_ip](const Vandrel::IP4_if_config& _c) { return _c.inet == _ip; });
    }

private:
    bool read_ = false;
    Vandrel::IP4_if_table interfaces_;
};

// Another stub announcing under the name while _heard announces: refreshed since the last
// countdown, so both run now (a stub restarted on a new port leaves an entry that is no longer
// refreshed), and not the same stub heard at another of its own host's addresses.
const Address* live_rival(const std::map<Address, int>& _addresses, Address _heard, Own_addresses* _own) {
    for (const auto& [address, ttl] : _addresses) {
        // Every refresh sets ttl to named_stub_ttl (8) and each countdown subtracts one. An entry
        // at 7 was last heard before the latest countdown, so it is not counted as running now.
        if (ttl < named_stub_ttl || (address.port == _heard.port && address.ip == _heard.ip)) continue;
        // Same port with both ips belonging to this host means the same local stub heard through
        // loopback and through a broadcast.
        if (address.port == _heard.port && _own->has(address.ip) && _own->has(_heard.ip)) continue;
        return &address;
    }
    return nullptr;
}

}  // namespace

void Quor_processor::broadcast_local_stubes_info() {
    // create_stub raises stub_name_max to the longest name it registers, so every current name
    // fits in a record with its zero.
    const std::vector<uint8_t> payload = build_named_stubs_payload(named_local_stubes, stub_name_max);
    if (payload.empty()) return;
    Vandrel::IP4_if_table interfaces;
    Vandrel::get_ip4_if_table(&interfaces);
    for (const Vandrel::IP4_if_config& config : interfaces) {
        // Only interfaces that naming_uses accepts get an announcement, each sent to that
        // interface's own broadcast address.
        if (!naming_uses(config)) continue;
        send_naming_datagram(c_mccr_named_stubes, payload, config.broadcast, name_port);
    }
    // Processes on this host (this one included) hear the loopback broadcast.
    send_naming_datagram(c_mccr_named_stubes, payload, loopback_broadcast, name_port);
}

// Runs once per timer tick. Each address loses one from its ttl and is erased at 0, so an address
// unheard for 8 countdowns disappears, and a name goes with its last address.
void Quor_processor::countdown_remote_stubes_info() {
    for (auto name = named_remote_stubes.begin(); name != named_remote_stubes.end();) {
        auto& addresses = name->second;
        for (auto address = addresses.begin(); address != addresses.end();) {
            address = --address->second <= 0 ? addresses.erase(address) : std::next(address);
        }
        // At one address or none no clash remains, so the name can be reported again when two
        // stubs next announce it.
        if (addresses.size() <= 1) clashing_names.erase(name->first);
        name = addresses.empty() ? named_remote_stubes.erase(name) : std::next(name);
    }
}

void Quor_processor::recv_datagram_named_stubs(Token _token, Packet* _pkt) {
    const uint8_t* data = nullptr;
    const size_t size = received_payload(_token, _pkt, &data);
    // The learned ip comes from the packet's source, never from the payload; only ports and names
    // are read from the records.
    const IP source = _pkt == nullptr ? 0 : _pkt->src.ip;
    if (!naming_accepts(source)) return note_drop(nullptr, Drop_reason::not_allowed);
    Own_addresses own;
    // Taken exclusively, since each record may insert a name, an address and a clash entry.
    std::unique_lock<std::shared_mutex> lock(mutex_01);
    parse_named_stubs(data, size, [&](const std::string& _name, Port _port) {
        auto name = named_remote_stubes.find(_name);
        if (name == named_remote_stubes.end()) {
            if (named_remote_stubes.size() >= remote_name_count_max) return;
            name = named_remote_stubes.emplace(_name, std::map<Address, int>()).first;
        }
        const Address address(source, _port);
        auto& addresses = name->second;
        const bool known = addresses.count(address) != 0;
        if (!known && addresses.size() >= remote_addresses_per_name_max) return;
        // Judged on a refresh, never on a first announcement: a stub just restarted elsewhere
        // would otherwise clash with the entry its old self left behind.
        const bool judged = known && clashing_names.count(_name) == 0;
        // judged implies known, so the assignment below inserts nothing and rival keeps pointing
        // at an existing map element when it is logged.
        const Address* rival = judged ? live_rival(addresses, address, &own) : nullptr;
        addresses[address] = named_stub_ttl;
        // insert(...).second limits the report to one line per clash, and clashing_names is capped
        // at the same count as the name table.
        if (rival != nullptr && clashing_names.size() < remote_name_count_max &&
            clashing_names.insert(_name).second) {
            log_line(
                Log_kind::error,
                "stub name \"%s\" is announced by two stubs, at %s:%u and %s:%u: a proxy started by this "
                "name connects to one of them\n",
                _name.c_str(), Vandrel::str_from_ip(rival->ip).c_str(), unsigned(rival->port),
                Vandrel::str_from_ip(address.ip).c_str(), unsigned(address.port));
        }
    });
}

void Quor_processor::recv_datagram_request_named_stubs(Token _token, Packet* _pkt) {
    const uint8_t* data = nullptr;
    const size_t size = received_payload(_token, _pkt, &data);
    std::string name;
    if (!parse_named_stub_request(data, size, &name)) return;
    // The request is parsed first, so a malformed payload is ignored without a recorded drop.
    if (!naming_accepts(_pkt->src.ip)) return note_drop(nullptr, Drop_reason::not_allowed);
    std::unique_lock<std::shared_mutex> lock(mutex_01);
    const auto local = named_local_stubes.find(name);
    if (local == named_local_stubes.end()) return;
    // The answer is given only if the requester passes the peer filter of the stub owning the
    // name. The record is sized from the request's payload and sent to the requester's ip at
    // name_port.
    if (!peer_allowed(local->second, _pkt->src.ip)) return note_drop(nullptr, Drop_reason::not_allowed);
    const std::vector<uint8_t> answer = build_named_stub_answer(name, local->second, size);
    if (!answer.empty()) send_naming_datagram(c_mccr_named_stubes, answer, _pkt->src.ip, name_port);
}

void Quor_processor::request_address_to_remote(const char* _name, IP _ip) {
    if (_name == nullptr) return;
    const size_t length = std::strlen(_name);
    // length + 1 copies the terminating zero, the form parse_named_stub_request requires.
    std::vector<uint8_t> payload(reinterpret_cast<const uint8_t*>(_name),
                                 reinterpret_cast<const uint8_t*>(_name) + length + 1);
    send_naming_datagram(c_mccr_request_named_stubes, payload, _ip, name_port);
}

std::vector<Named_address> Quor_processor::named_addresses() {
    std::vector<Named_address> snapshot;
    // The table is copied under the lock, so the result stays readable while the timer's countdown
    // and new announcements go on changing the table.
    std::unique_lock<std::shared_mutex> lock(mutex_01);
    for (const auto& [name, addresses] : named_remote_stubes) {
        for (const auto& [address, ttl] : addresses) {
            snapshot.push_back(Named_address{name, ttl, Address(address.ip, address.port)});
        }
    }
    return snapshot;
}

}  // namespace Quor36
