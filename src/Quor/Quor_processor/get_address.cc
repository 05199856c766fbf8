// Resolution of address texts into stub addresses.
#include "get_address.hh"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "host_lookup.hh"
#include "name_lookup.hh"
#include "quor_processor.hh"

namespace Quor36 {

namespace {

// A null _out is allowed: the count is still reported and nothing is written.
void write_ip_port(Address* _out, IP _ip, Port _port) {
    if (_out == nullptr) return;
    _out->ip = _ip;
    _out->port = _port;
}

// The hosts a get_address asks for the text X: the network always (also when X is a port), a
// dotted or looked-up host only when X is a stub name.
std::vector<IP> hosts_to_ask(const Resolved_text& _r) {
    const Address_text& t = _r.text;
    if (!t.usable) return {};
    switch (t.form) {
        case Text_form::network:
            return {t.ip & t.mask};
        case Text_form::dotted:
            if (t.port == 0) return {t.ip};
            break;
        case Text_form::host:
            // Every looked-up address is asked. An unresolved host has an empty list, so nothing
            // is sent.
            if (t.port == 0) return _r.host_ips;
            break;
        case Text_form::name:
            break;
    }
    return {};
}

}  // namespace

Resolved_text resolve_text(const char* _text) {
    Resolved_text r;
    r.text = split_address_text(_text);
    // Only the host form reaches the resolver; the other forms keep host_found true and an empty
    // address list.
    if (r.text.form == Text_form::host) r.host_found = host_addresses(r.text.host, &r.host_ips);
    return r;
}

void ask_hosts(Quor_processor& _processor, const Resolved_text& _resolved) {
    for (IP ip : hosts_to_ask(_resolved))
        _processor.request_address_to_remote(_resolved.text.x.c_str(), ip);
}

// The count is how many announced addresses match, while _out gets one of them. For a looked-up
// host with a stub name, the counts of every host address are added, and _out keeps the last match
// written.
size_t choose_address(Quor_processor& _p, const Resolved_text& _resolved, Address* _out) {
    const Address_text& t = _resolved.text;
    if (!t.usable) return 0;
    switch (t.form) {
        case Text_form::name:
            return _p.get_address_from_local(t.x.c_str(), _out);
        case Text_form::network:
            if (t.port != 0) return _p.get_address_from_local(t.ip, t.mask, t.port, _out);
            return _p.get_address_from_local(t.ip, t.mask, t.x.c_str(), _out);
        case Text_form::dotted:
            if (t.port != 0) {
                // A dotted address with a port needs no table: it is taken as it stands and counts
                // as one.
                write_ip_port(_out, t.ip, t.port);
                return 1;
            }
            return _p.get_address_from_local(t.ip, t.x.c_str(), _out);
        case Text_form::host:
            break;
    }
    const std::vector<IP>& ips = _resolved.host_ips;
    if (!_resolved.host_found || ips.empty()) return 0;
    // With a port, the first resolved address is chosen, and the count is the number of host
    // addresses.
    if (t.port != 0) {
        write_ip_port(_out, ips.front(), t.port);
        return ips.size();
    }
    size_t count = 0;
    for (IP ip : ips)
        count += _p.get_address_from_local(ip, t.x.c_str(), _out);
    return count;
}

// The resolver and the name requests run before the lock is taken, so a slow look-up does not hold
// the registry.
size_t Quor_processor::get_address(const char* _text, Address* _out) {
    const Resolved_text resolved = resolve_text(_text);
    ask_hosts(*this, resolved);
    std::unique_lock<std::shared_mutex> registry(mutex_01);
    return choose_address(*this, resolved, _out);
}

// Unlike get_address, this sends no name requests and copies only what is already announced. A
// null _out turns _size into 0, so nothing is written.
size_t Quor_processor::get_addresses(const char* _text, Address* _out, size_t _size) {
    if (_out == nullptr) _size = 0;
    const Resolved_text resolved = resolve_text(_text);
    const Address_text& t = resolved.text;
    if (!t.usable) return 0;
    std::unique_lock<std::shared_mutex> registry(mutex_01);
    switch (t.form) {
        case Text_form::name:
            return get_addresses_from_local(t.x.c_str(), _out, _size);
        case Text_form::network:
            if (t.port != 0)
                return fill_by_network_and_port(named_remote_stubes, t.ip, t.mask, t.port, _out, _size);
            return fill_by_network_and_name(named_remote_stubes, t.ip, t.mask, t.x.c_str(), _out, _size);
        case Text_form::dotted:
            if (t.port == 0) return get_addresses_from_local(t.ip, t.x.c_str(), _out, _size);
            if (_size > 0) write_ip_port(_out, t.ip, t.port);
            // Counted as one even when _size is 0 and nothing was written.
            return 1;
        case Text_form::host:
            break;
    }
    if (!resolved.host_found) return 0;
    size_t filled = 0;
    for (IP ip : resolved.host_ips) {
        if (filled == _size) break;
        if (t.port != 0) {
            write_ip_port(&_out[filled++], ip, t.port);
        } else {
            // The inner copy is bounded by the room left, so filled never passes _size.
            filled += get_addresses_from_local(ip, t.x.c_str(), _out + filled, _size - filled);
        }
    }
    return filled;
}

}  // namespace Quor36
