// Look-ups in the table of announced stubs, by name, host, network and port.
#include "name_lookup.hh"

#include "quor_processor.hh"

namespace Quor36 {

namespace {

bool in_network(IP _candidate, IP _ip, IP _mask) {
    return ((_candidate ^ _ip) & _mask) == 0;
}

// Returns the addresses announced under _name, or null for a null or unknown name.
const std::map<Address, int>* addresses_of(const Remote_table& _table, const char* _name) {
    if (_name == nullptr) return nullptr;
    const auto entry = _table.find(_name);
    return entry == _table.end() ? nullptr : &entry->second;
}

}  // namespace

// Takes at most one address per name: the first in that name's map order that matches. Stops once
// _size entries are filled, so a _size of 0 fills nothing.
size_t fill_by_network_and_port(const Remote_table& _table, IP _ip, IP _mask, Port _port, Address* _out,
                                size_t _size) {
    size_t filled = 0;
    for (const auto& entry : _table) {
        if (filled == _size) break;
        for (const auto& [address, ttl] : entry.second) {
            if (address.port != _port || !in_network(address.ip, _ip, _mask)) continue;
            _out[filled++] = Address(address.ip, address.port);
            break;
        }
    }
    return filled;
}

size_t fill_by_network_and_name(const Remote_table& _table, IP _ip, IP _mask, const char* _name,
                                Address* _out, size_t _size) {
    const auto* addresses = addresses_of(_table, _name);
    size_t filled = 0;
    if (addresses == nullptr) return 0;
    for (const auto& [address, ttl] : *addresses) {
        if (filled == _size) break;
        if (in_network(address.ip, _ip, _mask)) _out[filled++] = Address(address.ip, address.port);
    }
    return filled;
}

// The count is every address under the name, not only the chosen one. An address on the local host
// wins (the last such in map order); otherwise the first in map order is chosen.
size_t Quor_processor::get_address_from_local(const char* _name, Address* _out) {
    const auto* addresses = addresses_of(named_remote_stubes, _name);
    if (addresses == nullptr || addresses->empty()) return 0;
    // A stub on this host is preferred: it is reached without leaving the machine.
    const Address* chosen = nullptr;
    for (const auto& [address, ttl] : *addresses) {
        if (address.ip == QUOR_LOCAL_HOST_) chosen = &address;
    }
    if (chosen == nullptr) chosen = &addresses->begin()->first;
    if (_out != nullptr) *_out = Address(chosen->ip, chosen->port);
    return addresses->size();
}

// Counts the name's addresses on _ip; _out keeps the last one found.
size_t Quor_processor::get_address_from_local(IP _ip, const char* _name, Address* _out) {
    const auto* addresses = addresses_of(named_remote_stubes, _name);
    if (addresses == nullptr) return 0;
    size_t count = 0;
    for (const auto& [address, ttl] : *addresses) {
        if (address.ip != _ip) continue;
        ++count;
        if (_out != nullptr) *_out = Address(address.ip, address.port);
    }
    return count;
}

// Only the first match in map order is taken, so the count is at most 1.
size_t Quor_processor::get_address_from_local(IP _ip, IP _mask, const char* _name, Address* _out) {
    Address found;
    if (fill_by_network_and_name(named_remote_stubes, _ip, _mask, _name, &found, 1) == 0) return 0;
    if (_out != nullptr) *_out = found;
    return 1;
}

// Counts the names that have an address with this port inside the network, one per name; _out
// keeps the last one found.
size_t Quor_processor::get_address_from_local(IP _ip, IP _mask, Port _port, Address* _out) {
    size_t count = 0;
    for (const auto& entry : named_remote_stubes) {
        for (const auto& [address, ttl] : entry.second) {
            if (address.port != _port || !in_network(address.ip, _ip, _mask)) continue;
            ++count;
            if (_out != nullptr) *_out = Address(address.ip, address.port);
            break;
        }
    }
    return count;
}

// Returns the full count under the name even when fewer were copied, so a caller can tell its
// array was too small. A null _out copies nothing.
size_t Quor_processor::get_addresses_from_local(const char* _name, Address* _out, size_t _size) {
    const auto* addresses = addresses_of(named_remote_stubes, _name);
    if (addresses == nullptr) return 0;
    size_t copied = 0;
    for (const auto& [address, ttl] : *addresses) {
        if (copied == _size || _out == nullptr) break;
        _out[copied++] = Address(address.ip, address.port);
    }
    return addresses->size();
}

// Unlike the name-only form, this returns how many were copied, and 0 for a null _out.
size_t Quor_processor::get_addresses_from_local(IP _ip, const char* _name, Address* _out, size_t _size) {
    const auto* addresses = addresses_of(named_remote_stubes, _name);
    if (addresses == nullptr || _out == nullptr) return 0;
    size_t copied = 0;
    for (const auto& [address, ttl] : *addresses) {
        if (copied == _size) break;
        if (address.ip == _ip) _out[copied++] = Address(address.ip, address.port);
    }
    return copied;
}

}  // namespace Quor36
