/*
 * Holds the process's allow-list and each stub port's own list, parses network lists from text,
 * and answers whether a peer address may reach a port. Writers take g_lock exclusively and
 * recompute g_any. peer_allowed reads g_any first and takes the shared lock only when some
 * registered stub has a non-empty list to follow. A port absent from g_stubs, or one whose
 * effective list is empty, admits everyone.
 */
#include "allowed_peers.hh"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <Quor/quor_config.hh>
#include <Quor/quor_log.hh>
#include <Vandrel/vd_ini.hh>

namespace Quor36 {

namespace {

std::shared_mutex g_lock;
Networks g_process;
std::map<Port, std::shared_ptr<const Networks>> g_stubs;  // null: the process's list
// Whether any stub has a list to follow: while none has, nobody is refused and no lock is taken.
std::atomic<bool> g_any{false};

// Called under g_lock. g_any is true only when some registered stub's effective list (its own, or
// g_process for a null entry) is non-empty. A process list with no stubs registered leaves it
// false.
void update_any_locked() {
    bool any = false;
    for (const auto& entry : g_stubs)
        any = any || (entry.second != nullptr ? !entry.second->empty() : !g_process.empty());
    g_any.store(any, std::memory_order_relaxed);
}

// Writes the highest octet first in memory: 0x0A010000 becomes the bytes 10, 1, 0, 0, which is
// network order on any host.
IP network_order(uint32_t _host_order) {
    const uint8_t bytes[4] = {uint8_t(_host_order >> 24), uint8_t(_host_order >> 16),
                              uint8_t(_host_order >> 8), uint8_t(_host_order)};
    IP ip;
    std::memcpy(&ip, bytes, sizeof ip);
    return ip;
}

// A decimal number of at most _max_digits digits, no sign, no leading zero unless it is 0 alone.
bool parse_decimal(const char*& _at, const char* _end, unsigned _max, unsigned* _value_) {
    const char* start = _at;
    unsigned value = 0;
    while (_at < _end && *_at >= '0' && *_at <= '9') {
        value = value * 10 + unsigned(*_at - '0');
        if (value > _max) return false;
        ++_at;
    }
    const size_t digits = size_t(_at - start);
    // "0" passes; "07" and an empty run fail.
    if (digits == 0 || (digits > 1 && *start == '0')) return false;
    *_value_ = value;
    return true;
}

bool is_blank(char _c) {
    return _c == ' ' || _c == '\t';
}

}  // namespace

bool parse_network(const char* _text, size_t _length, Network* _network_) {
    const char* at = _text;
    const char* const end = _text + _length;
    uint32_t host_order = 0;
    for (int octet = 0; octet < 4; ++octet) {
        // A dot is required and consumed before the second, third and fourth octets.
        if (octet != 0 && (at == end || *at++ != '.')) return false;
        unsigned value = 0;
        if (!parse_decimal(at, end, 255, &value)) return false;
        host_order = host_order << 8 | value;
    }
    unsigned prefix = 32;
    if (at != end && *at == '/') {
        ++at;
        if (!parse_decimal(at, end, 32, &prefix)) return false;
    }
    if (at != end) return false;
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
    if ((host_order & ~mask) != 0) return false;  // an address with host bits names no network
    _network_->base = network_order(host_order);
    _network_->mask = network_order(mask);
    return true;
}

bool parse_networks(const char* _text, Networks* _networks_) {
    if (_text == nullptr) return false;
    Networks parsed;
    const char* at = _text;
    for (;;) {
        // Each item runs to the next comma or to the end of the string. An empty item, as in
        // "a,,b" or after a trailing comma, fails parse_network and refuses the whole list.
        const char* comma = std::strchr(at, ',');
        const char* item_end = comma != nullptr ? comma : at + std::strlen(at);
        while (at < item_end && is_blank(*at))
            ++at;
        const char* last = item_end;
        while (last > at && is_blank(last[-1]))
            --last;
        Network network;
        if (!parse_network(at, size_t(last - at), &network)) return false;
        parsed.push_back(network);
        if (comma == nullptr) break;
        at = comma + 1;
    }
    *_networks_ = std::move(parsed);
    return true;
}

bool networks_allow(const Networks& _networks, IP _ip) {
    // An empty list admits everyone.
    if (_networks.empty()) return true;
    for (const Network& n : _networks)
        if (n.contains(_ip)) return true;
    return false;
}

void set_process_networks(Networks _networks) {
    std::unique_lock<std::shared_mutex> lock(g_lock);
    g_process = std::move(_networks);
    update_any_locked();
}

void read_process_networks(const char* _path) {
    const char* text = std::getenv("QUOR_ALLOW_PEERS");
    const char* from = "QUOR_ALLOW_PEERS";
    if (text == nullptr) {
        text = Vandrel::get_lwr_string_from_ini_file(_path, QUOR_CONFIG_SECTION_, "ALLOW_PEERS", "");
        from = "ALLOW_PEERS";
    }
    Networks networks;
    // An empty text leaves networks empty, so everyone is accepted.
    if (text[0] != '\0' && !parse_networks(text, &networks)) {
        // A mistyped list must not open the stubs to everyone: nobody is accepted (0.0.0.0 is
        // never a peer's source) until it is mended, and the line says why.
        log_line(Log_kind::error, "Quor36: %s \"%s\" is not a list of networks: no peer is accepted\n", from,
                 text);
        networks.assign(1, Network{0, 0xFFFFFFFFu});
    }
    set_process_networks(std::move(networks));
}

void set_stub_networks(Port _port, std::shared_ptr<const Networks> _networks) {
    std::unique_lock<std::shared_mutex> lock(g_lock);
    // A null list is stored as it is and resolves to g_process at lookup, so a later
    // set_process_networks applies to that stub too.
    g_stubs[_port] = std::move(_networks);
    update_any_locked();
}

void forget_stub_networks(Port _port) {
    std::unique_lock<std::shared_mutex> lock(g_lock);
    g_stubs.erase(_port);
    update_any_locked();
}

bool peer_allowed(Port _port, IP _ip) {
    // While g_any is false, no lock is taken and every peer is admitted.
    if (!g_any.load(std::memory_order_relaxed)) return true;
    std::shared_lock<std::shared_mutex> lock(g_lock);
    const auto it = g_stubs.find(_port);
    if (it == g_stubs.end()) return true;
    return networks_allow(it->second != nullptr ? *it->second : g_process, _ip);
}

}  // namespace Quor36
