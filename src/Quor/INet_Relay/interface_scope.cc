/*
 * Reads which interfaces naming and listening use, from an environment variable or else the config
 * file, and answers questions about them. A choice may be a list of interface names and single
 * addresses, or broken after a parse error, in which case it takes nothing. An empty setting
 * leaves the default choice. read_interface_settings writes the settings before the library's
 * threads run. naming_accepts then keeps the interface table under a mutex for up to a second, and
 * set_naming_interfaces throws that copy away.
 */
#include "interface_scope.hh"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <Quor/INet_Relay/allowed_peers.hh>
#include <Quor/quor_config.hh>
#include <Quor/quor_log.hh>
#include <Vandrel/vd_ini.hh>

namespace Quor36 {

namespace {

// Compared under the mask, so every address 127.x.y.z counts as loopback.
constexpr IP c_loopback_net = 0x0000007F;   // 127.0.0.0 in network order
constexpr IP c_loopback_mask = 0x000000FF;  // 255.0.0.0

// Written by initialize before any thread of the library runs, read afterwards.
Interface_choice g_naming;
Interface_choice g_listen;

// The chosen interfaces' networks and this host's addresses, looked up at most once a second:
// a flood of naming datagrams must not cost an interface query each.
struct Naming_networks {
    std::mutex mutex;
    std::chrono::steady_clock::time_point read_at{};
    bool read = false;
    std::vector<Network> networks;
    std::vector<IP> own;
} g_naming_networks;

bool valid_name_char(char _c) {
    return (_c >= 'a' && _c <= 'z') || (_c >= 'A' && _c <= 'Z') || (_c >= '0' && _c <= '9') || _c == '.' ||
           _c == '_' || _c == '-' || _c == '@' || _c == ':';
}

bool parse_item(const char* _at, size_t _length, Interface_choice* _choice_) {
    Network host;
    if (parse_network(_at, _length, &host)) {
        // A parse_network result with a mask shorter than /32 is a network, which this setting
        // does not take.
        if (host.mask != 0xFFFFFFFFu) return false;  // an address, not a network
        _choice_->addresses.push_back(host.base);
        return true;
    }
    // Empty items and names over 15 characters are refused, so a trailing comma or ",," fails the
    // whole setting.
    if (_length == 0 || _length > 15) return false;
    for (size_t i = 0; i < _length; ++i)
        if (!valid_name_char(_at[i])) return false;
    // Digits and dots alone are a mistyped address, not a name.
    if (std::strspn(_at, "0123456789./") >= _length) return false;
    _choice_->names.emplace_back(_at, _length);
    return true;
}

Interface_choice read_choice(const char* _path, const char* _env, const char* _key) {
    const char* text = std::getenv(_env);
    const char* from = _env;
    if (text == nullptr) {
        // The environment variable wins over the ini key; from keeps whichever was used, for the
        // log line.
        text = Vandrel::get_lwr_string_from_ini_file(_path, QUOR_CONFIG_SECTION_, _key, "");
        from = _key;
    }
    Interface_choice choice;
    // An empty value keeps the default choice.
    if (text[0] == '\0') return choice;
    if (!parse_interface_choice(text, &choice)) {
        log_line(Log_kind::error, "Quor36: %s \"%s\" names no interface: none is used\n", from, text);
        // A parse error yields a broken choice that takes no interface at all.
        choice = Interface_choice{};
        choice.any = false;
        choice.broken = true;
    }
    return choice;
}

}  // namespace

bool Interface_choice::takes(const Vandrel::IP4_if_config& _interface) const {
    if (broken) return false;
    if (any) return true;
    // An interface without a name never matches a name.
    for (const std::string& name : names)
        if (!_interface.name.empty() && name == _interface.name) return true;
    for (IP ip : addresses)
        if (ip == _interface.inet) return true;
    return false;
}

bool parse_interface_choice(const char* _text, Interface_choice* _choice_) {
    if (_text == nullptr) return false;
    Interface_choice parsed;
    parsed.any = false;
    const char* at = _text;
    for (;;) {
        const char* comma = std::strchr(at, ',');
        const char* end = comma != nullptr ? comma : at + std::strlen(at);
        while (at < end && (*at == ' ' || *at == '\t'))
            ++at;
        const char* last = end;
        while (last > at && (last[-1] == ' ' || last[-1] == '\t'))
            --last;
        // Each comma-separated item is trimmed of spaces and tabs first; one bad item rejects the
        // whole text and leaves *_choice_ untouched.
        if (!parse_item(at, size_t(last - at), &parsed)) return false;
        if (comma == nullptr) break;
        at = comma + 1;
    }
    *_choice_ = std::move(parsed);
    return true;
}

void read_interface_settings(const char* _path) {
    set_naming_interfaces(read_choice(_path, "QUOR_NAME_INTERFACES", "NAME_INTERFACES"));
    Interface_choice listen = read_choice(_path, "QUOR_LISTEN_ADDRESS", "LISTEN_ADDRESS");
    // LISTEN_ADDRESS must name exactly one interface unless it takes any: two items such as a name
    // and an address mark the choice broken.
    if (!listen.any && !listen.broken && listen.names.size() + listen.addresses.size() != 1) {
        log_line(Log_kind::error,
                 "Quor36: LISTEN_ADDRESS names more than one interface: stubs cannot start\n");
        listen.broken = true;
    }
    set_listen_interface(std::move(listen));
}

void set_naming_interfaces(Interface_choice _choice) {
    g_naming = std::move(_choice);
    std::lock_guard<std::mutex> lock(g_naming_networks.mutex);
    // Clearing read makes the next naming_accepts reread the interfaces under the new choice.
    g_naming_networks.read = false;
}

void set_listen_interface(Interface_choice _choice) {
    g_listen = std::move(_choice);
}

bool naming_uses(const Vandrel::IP4_if_config& _interface) {
    return g_naming.takes(_interface);
}

bool naming_accepts(IP _source) {
    if (g_naming.any) return true;
    // Loopback sources are accepted before any interface query.
    if ((_source & c_loopback_mask) == c_loopback_net) return true;
    Naming_networks& n = g_naming_networks;
    std::lock_guard<std::mutex> lock(n.mutex);
    const auto now = std::chrono::steady_clock::now();
    // The table is reread when it was never read or is more than a second old; calls in between
    // use the kept lists.
    if (!n.read || now - n.read_at > std::chrono::seconds(1)) {
        Vandrel::IP4_if_table interfaces;
        Vandrel::get_ip4_if_table(&interfaces);
        n.networks.clear();
        n.own.clear();
        for (const Vandrel::IP4_if_config& i : interfaces) {
            // Every address of this host is kept, chosen or not, so a source that is one of this
            // host's own addresses is always accepted.
            n.own.push_back(i.inet);
            if (g_naming.takes(i)) n.networks.push_back(Network{i.inet & i.netmask, i.netmask});
        }
        n.read = true;
        n.read_at = now;
    }
    for (IP own : n.own)
        if (own == _source) return true;
    // Otherwise the source must fall inside a chosen interface's network; an empty list accepts
    // nothing.
    return networks_allow(n.networks, _source) && !n.networks.empty();
}

bool listen_address(IP* _ip_) {
    if (g_listen.broken) return false;
    if (g_listen.any) {
        *_ip_ = 0;
        return true;
    }
    // A configured address is used as it stands, without looking for an interface that has it.
    if (!g_listen.addresses.empty()) {
        *_ip_ = g_listen.addresses.front();
        return true;
    }
    Vandrel::IP4_if_table interfaces;
    Vandrel::get_ip4_if_table(&interfaces);
    // With names only, the first interface in the table that the choice takes gives the address;
    // when none matches there is no listen address.
    for (const Vandrel::IP4_if_config& i : interfaces) {
        if (g_listen.takes(i)) {
            *_ip_ = i.inet;
            return true;
        }
    }
    return false;
}

}  // namespace Quor36
