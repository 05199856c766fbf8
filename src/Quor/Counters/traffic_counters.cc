/*
 * Keeps the process's traffic counters in two lock-free tables: one cell per message code of each
 * stub and proxy, and one per stub or proxy endpoint. Each hook derives a key from the packet or
 * address, finds or claims its cell, and adds to it with relaxed atomics. The readers walk a whole
 * table and copy what matches. While the switch is off, the hooks leave both tables alone.
 */
#include "traffic_counters.hh"

#include <strings.h>
#include <atomic>
#include <cstdlib>

#include <Quor/quor_config.hh>
#include <Quor/struct/msg_types.hh>
#include <Vandrel/vd_ini.hh>

#include "counter_table.hh"

namespace Quor36 {

// copy_drops writes one entry per drop reason into an array of QUOR_DROP_REASON_SLOTS_ entries, so
// every reason must fit.
static_assert(c_drop_reason_count <= QUOR_DROP_REASON_SLOTS_, "every drop reason has its slot");

namespace {

using Count = std::atomic<uint64_t>;

void add(Count& _count, uint64_t _n = 1) {
    _count.fetch_add(_n, std::memory_order_relaxed);
}

uint64_t read(const Count& _count) {
    return _count.load(std::memory_order_relaxed);
}

struct Code_cell {
    Count sent_messages, sent_bytes, received_messages, received_bytes;
    Count busy_refused, late_bounced, handler_errors;
    std::array<Count, c_drop_reason_count> dropped{};

    // Counter_table::each reports the overflow cell only when this is false. The byte counts are
    // left out because count_message raises them only together with a message count.
    bool empty() const {
        uint64_t sum = read(sent_messages) + read(received_messages) + read(busy_refused) +
                       read(late_bounced) + read(handler_errors);
        for (const Count& n : dropped)
            sum += read(n);
        return sum == 0;
    }
};

struct Endpoint_cell {
    Count connections, silence_disconnects;

    bool empty() const { return read(connections) + read(silence_disconnects) == 0; }
};

// Room for every code of a few hundred stubs and proxies; what does not fit is still counted,
// in the overflow row.
Counter_table<Code_cell, 4096> g_codes;
Counter_table<Endpoint_cell, 512> g_endpoints;
std::atomic<bool> g_counting{true};

// A proxy is keyed by its stub's ip and port; a stub of ours by its port, under the limited
// broadcast address, which no proxy's stub has. Never 0: a stub always has a port.
constexpr IP c_own_stub_ip = 0xFFFFFFFFu;

// The ip goes above bit 16 and the port below it. For example, ip 0x0A000001 and port 0x1388 give
// 0x0A0000011388, while our own stub at that port gives 0xFFFFFFFF1388.
uint64_t endpoint_key(IP _ip, Port _port, bool _stub) {
    return (uint64_t(_stub ? c_own_stub_ip : _ip) << 16) | _port;
}

struct Owner {
    bool stub;
    IP ip;
    Port port;
};

// An incoming packet with a gate port is a request to our stub, filed under dst.port. An outgoing
// packet without one is our stub's answer, filed under src.port. The other two cases are our
// proxy's, keyed by the remote stub: dst for a request the proxy sends, src for an answer it gets.
Owner owner_of(const Packet& _pkt, Flow _flow) {
    const bool to_stub = _pkt.header.gport != 0;
    const bool stub = to_stub == (_flow == Flow::incoming);
    const Address& remote_stub = to_stub ? _pkt.dst : _pkt.src;
    if (stub) return {true, 0, to_stub ? _pkt.dst.port : _pkt.src.port};
    return {false, remote_stub.ip, remote_stub.port};
}

// The code cell of a message, null for what the relay and the naming make for themselves.
Code_cell* code_cell(const Packet& _pkt, Flow _flow) {
    if (!g_counting.load(std::memory_order_relaxed)) return nullptr;
    const Msg_family family = msg_info(_pkt.header.type).family;
    if (family == Msg_family::none || family == Msg_family::heartbeat || family == Msg_family::control ||
        family == Msg_family::naming)
        return nullptr;
    const Owner owner = owner_of(_pkt, _flow);
    // Shifting the endpoint key up 16 more bits makes room for the code. A code row therefore
    // keeps the ip from bit 32 and the port from bit 16, which get_code_counters takes apart
    // again.
    const uint64_t key = (endpoint_key(owner.ip, owner.port, owner.stub) << 16) | _pkt.header.code;
    return &g_codes.at(key);
}

// _server_side picks our own stub's key, where only the port counts. Otherwise the remote stub's
// ip and port key our proxy's cell.
Endpoint_cell* endpoint_cell(Address _stub, bool _server_side) {
    if (!g_counting.load(std::memory_order_relaxed)) return nullptr;
    return &g_endpoints.at(endpoint_key(_stub.ip, _stub.port, _server_side));
}

template <size_t N>
void copy_drops(const std::array<Count, N>& _from, uint64_t (&_to)[QUOR_DROP_REASON_SLOTS_]) {
    for (size_t i = 0; i < N; ++i)
        _to[i] = read(_from[i]);
}

}  // namespace

void count_message(const Packet& _pkt, Flow _flow) {
    Code_cell* cell = code_cell(_pkt, _flow);
    if (cell == nullptr) return;
    const uint64_t bytes = sizeof(Header) + uint64_t(_pkt.header.size);
    if (_flow == Flow::incoming) {
        add(cell->received_messages);
        add(cell->received_bytes, bytes);
    } else {
        add(cell->sent_messages);
        add(cell->sent_bytes, bytes);
    }
}

void count_busy(const Packet& _pkt) {
    if (Code_cell* cell = code_cell(_pkt, Flow::incoming)) add(cell->busy_refused);
}

void count_late_bounce(const Packet& _pkt) {
    if (Code_cell* cell = code_cell(_pkt, Flow::incoming)) add(cell->late_bounced);
}

void count_handler_error(const Packet& _pkt) {
    if (Code_cell* cell = code_cell(_pkt, Flow::incoming)) add(cell->handler_errors);
}

void note_message_drop(Drop_counters* _where, const Packet& _pkt, Flow _flow, Drop_reason _reason) {
    note_drop(_where, _reason);
    // A reason without a per-code slot is still counted in _where and in the process totals, but
    // it is never indexed into dropped.
    if (size_t(_reason) >= c_drop_reason_count) return;
    if (Code_cell* cell = code_cell(_pkt, _flow)) add(cell->dropped[size_t(_reason)]);
}

void count_client_connection(Address _stub) {
    if (Endpoint_cell* cell = endpoint_cell(_stub, false)) add(cell->connections);
}

void count_silence_disconnect(Address _stub, bool _server_side) {
    if (Endpoint_cell* cell = endpoint_cell(_stub, _server_side)) add(cell->silence_disconnects);
}

Endpoint_lasting get_endpoint_lasting(Address _stub, bool _server_side) {
    Endpoint_lasting lasting;
    const uint64_t wanted = endpoint_key(_stub.ip, _stub.port, _server_side);
    // Scans the table instead of calling at(), so asking about an endpoint never seen claims no
    // slot. Such an endpoint, or one that landed in the overflow cell, reports zeros.
    g_endpoints.each([&](uint64_t _key, const Endpoint_cell& _cell, bool _overflow) {
        if (_overflow || _key != wanted) return;
        const uint64_t connections = read(_cell.connections);
        // The first connection is no reconnection: 3 connections give 2 reconnects.
        lasting.reconnects = connections > 1 ? connections - 1 : 0;
        lasting.silence_disconnects = read(_cell.silence_disconnects);
    });
    return lasting;
}

size_t get_code_counters(Port _port, Code_counters* _rows_, size_t _capacity) {
    size_t found = 0;
    g_codes.each([&](uint64_t _key, const Code_cell& _cell, bool _overflow) {
        const bool overflow = _overflow;
        const Port port = overflow ? 0 : Port(_key >> 16);
        // A _port of 0 takes every row, the overflow row included. Any other port skips the
        // overflow row, whose port reads as 0.
        if (_port != 0 && port != _port) return;
        if (found < _capacity && _rows_ != nullptr) {
            Code_counters& row = _rows_[found];
            row = Code_counters{};
            const IP ip = IP(_key >> 32);
            row.is_stub = !overflow && ip == c_own_stub_ip;
            row.ip = overflow || row.is_stub ? 0 : ip;
            row.port = port;
            row.code = overflow ? 0 : Msg_code(_key);
            row.sent = {read(_cell.sent_messages), read(_cell.sent_bytes)};
            row.received = {read(_cell.received_messages), read(_cell.received_bytes)};
            row.busy_refused = read(_cell.busy_refused);
            row.late_bounced = read(_cell.late_bounced);
            row.handler_errors = read(_cell.handler_errors);
            copy_drops(_cell.dropped, row.dropped);
        }
        // This counts past _capacity and with null _rows_ too, so the result is the number of
        // matching rows.
        ++found;
    });
    return found;
}

const char* get_drop_reason_name(size_t _index) {
    return _index < c_drop_reason_count ? drop_reason_name(Drop_reason(_index)) : nullptr;
}

void read_counting_setting(const char* _path) {
    const char* env = std::getenv("QUOR_COUNTERS");
    // The environment wins only when it is yes or no, in any case; any other text falls through to
    // the file.
    if (env != nullptr && (::strcasecmp(env, "yes") == 0 || ::strcasecmp(env, "no") == 0))
        return set_counting(::strcasecmp(env, "yes") == 0);
    const char* value = Vandrel::get_lwr_string_from_ini_file(_path, QUOR_CONFIG_SECTION_, "COUNTERS", "yes");
    // The file's value arrives lower-cased, and only "no" turns counting off; a missing file or
    // key gives "yes".
    set_counting(value == nullptr || ::strcasecmp(value, "no") != 0);
}

void set_counting(bool _on) {
    g_counting.store(_on, std::memory_order_relaxed);
}

bool counting() {
    return g_counting.load(std::memory_order_relaxed);
}

}  // namespace Quor36
