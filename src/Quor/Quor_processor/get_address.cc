// Resolution of address texts into stub addresses.
#include <mutex>
#include <string>
#include <vector>

#include "address_text.hh"
#include "host_lookup.hh"
#include "name_lookup.hh"
#include "quor_processor.hh"

namespace Quor36 {

namespace {

void write_ip_port(Address* _out, IP _ip, Port _port) {
    if (_out == nullptr) return;
    _out->ip = _ip;
    _out->port = _port;
}

}  // namespace

size_t Quor_processor::get_address(const char* _text, Address* _out) {
    if (_text == nullptr) return 0;
    const Address_text t = split_address_text(_text);
    switch (t.form) {
        case Text_form::name:
            return get_address_from_local(t.x.c_str(), _out);
        case Text_form::network:
            if (!t.usable) return 0;
            request_address_to_remote(t.x.c_str(), t.ip & t.mask);
            if (t.port != 0) return get_address_from_local(t.ip, t.mask, t.port, _out);
            return get_address_from_local(t.ip, t.mask, t.x.c_str(), _out);
        case Text_form::dotted:
            if (t.port != 0) {
                write_ip_port(_out, t.ip, t.port);
                return 1;
            }
            request_address_to_remote(t.x.c_str(), t.ip);
            return get_address_from_local(t.ip, t.x.c_str(), _out);
        case Text_form::host:
            break;
    }
    std::vector<IP> ips;
    if (!host_addresses(t.host, &ips) || ips.empty()) return 0;
    if (t.port != 0) {
        write_ip_port(_out, ips.front(), t.port);
        return ips.size();
    }
    size_t count = 0;
    for (IP ip : ips) {
        request_address_to_remote(t.x.c_str(), ip);
        count += get_address_from_local(ip, t.x.c_str(), _out);
    }
    return count;
}

size_t Quor_processor::get_addresses(const char* _text, Address* _out, size_t _size) {
    if (_text == nullptr) return 0;
    if (_out == nullptr) _size = 0;
    const Address_text t = split_address_text(_text);
    switch (t.form) {
        case Text_form::name:
            return get_addresses_from_local(t.x.c_str(), _out, _size);
        case Text_form::network: {
            if (!t.usable) return 0;
            std::unique_lock<std::shared_mutex> lock(mutex_01);
            if (t.port != 0)
                return fill_by_network_and_port(named_remote_stubes, t.ip, t.mask, t.port, _out, _size);
            return fill_by_network_and_name(named_remote_stubes, t.ip, t.mask, t.x.c_str(), _out, _size);
        }
        case Text_form::dotted:
            if (t.port == 0) return get_addresses_from_local(t.ip, t.x.c_str(), _out, _size);
            if (_size > 0) write_ip_port(_out, t.ip, t.port);
            return 1;
        case Text_form::host:
            break;
    }
    std::vector<IP> ips;
    if (!host_addresses(t.host, &ips)) return 0;
    size_t filled = 0;
    for (IP ip : ips) {
        if (filled == _size) break;
        if (t.port != 0) {
            write_ip_port(&_out[filled++], ip, t.port);
        } else {
            filled += get_addresses_from_local(ip, t.x.c_str(), _out + filled, _size - filled);
        }
    }
    return filled;
}

}  // namespace Quor36
