// Resolution of names and address texts into stub addresses, and the automatic start of the
// proxies that were started by URL.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint_ops.hh"
#include "quor_processor.hh"

namespace Quor36 {

namespace {

using Remote_table = std::map<std::string, std::map<Address, int>>;

enum class Text_form { name, network, dotted, host };

// An address text split at its first colon into H (host) and X (stub name or port).
struct Address_text {
    Text_form form = Text_form::name;
    std::string host;
    std::string x;
    Port port = 0;         // non-zero when X is a port
    IP ip = 0;             // dotted and network forms
    IP mask = 0xFFFFFFFF;  // network form
    bool usable = true;    // false for a network form whose address is not dotted text
};

// X is a port when its leading number is non-zero once cut to 16 bits; "0" and "motor" are
// names, "80x" is port 80.
Port port_of(const std::string& _x) {
    return static_cast<Port>(std::strtol(_x.c_str(), nullptr, 10));
}

// n leading one bits, in network order; 0 and anything outside 1..32 mean the whole address.
IP mask_of_prefix(const std::string& _n) {
    const long n = std::strtol(_n.c_str(), nullptr, 10);
    if (n <= 0 || n >= 32) return 0xFFFFFFFF;
    return htonl(~(0xFFFFFFFFu >> n));
}

void split_network(Address_text* _t) {
    const std::string inner = _t->host.substr(1, _t->host.size() - 2);
    const size_t slash = inner.find('/');
    const std::string dotted = inner.substr(0, slash);
    _t->mask = slash == std::string::npos ? 0xFFFFFFFF : mask_of_prefix(inner.substr(slash + 1));
    _t->ip = ::inet_addr(dotted.c_str());
    // Rejected text would read as 255.255.255.255: a request there would be a broadcast.
    _t->usable = _t->ip != INADDR_NONE;
}

Address_text split_address_text(const char* _text) {
    Address_text t;
    const char* colon = std::strchr(_text, ':');
    if (colon == nullptr) {
        t.x = _text;
        return t;
    }
    t.host.assign(_text, colon);
    t.x = colon + 1;
    if (t.host.empty()) return t;
    t.port = port_of(t.x);
    if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') {
        t.form = Text_form::network;
        split_network(&t);
        return t;
    }
    t.ip = ::inet_addr(t.host.c_str());
    t.form = t.ip != INADDR_NONE ? Text_form::dotted : Text_form::host;
    return t;
}

// The IPv4 addresses of a host name, in the resolver's order. False when the name does not
// resolve at all; a host with addresses of other families only gives an empty list.
bool host_addresses(const std::string& _host, std::vector<IP>* _ips_) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(_host.c_str(), nullptr, &hints, &list) != 0) {
        std::printf("failed to find~\n");
        return false;
    }
    for (const addrinfo* it = list; it != nullptr; it = it->ai_next) {
        if (it->ai_family != AF_INET) continue;
        sockaddr_in addr;
        std::memcpy(&addr, it->ai_addr, sizeof addr);
        const IP ip = addr.sin_addr.s_addr;
        if (std::find(_ips_->begin(), _ips_->end(), ip) == _ips_->end()) _ips_->push_back(ip);
    }
    ::freeaddrinfo(list);
    return true;
}

void write_ip_port(Address* _out, IP _ip, Port _port) {
    if (_out == nullptr) return;
    _out->ip = _ip;
    _out->port = _port;
}

bool in_network(IP _candidate, IP _ip, IP _mask) {
    return ((_candidate ^ _ip) & _mask) == 0;
}

const std::map<Address, int>* addresses_of(const Remote_table& _table, const char* _name) {
    if (_name == nullptr) return nullptr;
    const auto entry = _table.find(_name);
    return entry == _table.end() ? nullptr : &entry->second;
}

// Per name, the first address in the network with that port, in name order, up to _size.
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

}  // namespace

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

size_t Quor_processor::get_address_from_local(IP _ip, IP _mask, const char* _name, Address* _out) {
    Address found;
    if (fill_by_network_and_name(named_remote_stubes, _ip, _mask, _name, &found, 1) == 0) return 0;
    if (_out != nullptr) *_out = found;
    return 1;
}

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

size_t Quor_processor::get_addresses_from_local(const char* _name, Address* _out, size_t _size) {
    std::unique_lock<std::shared_mutex> lock(mutex_01);
    const auto* addresses = addresses_of(named_remote_stubes, _name);
    if (addresses == nullptr) return 0;
    size_t copied = 0;
    for (const auto& [address, ttl] : *addresses) {
        if (copied == _size || _out == nullptr) break;
        _out[copied++] = Address(address.ip, address.port);
    }
    return addresses->size();
}

size_t Quor_processor::get_addresses_from_local(IP _ip, const char* _name, Address* _out, size_t _size) {
    std::unique_lock<std::shared_mutex> lock(mutex_01);
    const auto* addresses = addresses_of(named_remote_stubes, _name);
    if (addresses == nullptr || _out == nullptr) return 0;
    size_t copied = 0;
    for (const auto& [address, ttl] : *addresses) {
        if (copied == _size) break;
        if (address.ip == _ip) _out[copied++] = Address(address.ip, address.port);
    }
    return copied;
}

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

void Quor_processor::add_url_proxy(Proxy* _proxy) {
    url_proxy_set.insert(_proxy);
}

void Quor_processor::del_url_proxy(Proxy* _proxy) {
    url_proxy_set.erase(_proxy);
}

namespace {

// Cycles 0, 1, 2 over the passes of the automatic start; only touched under mutex_01.
int g_auto_proxy_run = 0;

bool auto_start_ops_filled(const Endpoint_ops& _ops) {
    return _ops.proxy_is_created != nullptr && _ops.proxy_is_live != nullptr &&
           _ops.proxy_destroy != nullptr && _ops.proxy_create != nullptr && _ops.proxy_node != nullptr &&
           _ops.proxy_stub_id != nullptr;
}

std::string url_proxy_name(Proxy* _proxy) {
    const char* node = g_endpoint_ops.proxy_node(_proxy);
    const char* stub_id = g_endpoint_ops.proxy_stub_id(_proxy);
    const std::string id = stub_id == nullptr ? "" : stub_id;
    if (node == nullptr || node[0] == '\0') return id;
    return std::string(node) + ":" + id;
}

void auto_start_one(Quor_processor* _processor, Proxy* _proxy, bool _teardown_run) {
    const Endpoint_ops& ops = g_endpoint_ops;
    const std::string name = url_proxy_name(_proxy);
    // A connect that never completed is retried from scratch every third pass.
    if (_teardown_run && ops.proxy_is_created(_proxy) && !ops.proxy_is_live(_proxy)) {
        ops.proxy_destroy(_proxy);
        std::printf("%s 객체 파괴\n", name.c_str());
    }
    if (ops.proxy_is_created(_proxy)) return;
    Address address(0, 0);
    const size_t count = _processor->get_address(name.c_str(), &address);
    if (count == 0) return;
    const Error error = ops.proxy_create(_proxy, address);
    std::printf("%s (%zu)\n", name.c_str(), count);
    std::printf("객체 생성 = %s\n", get_err_str(error));
}

}  // namespace

void Quor_processor::start_auto_proxy() {
    if (auto_start_ops_filled(g_endpoint_ops)) {
        for (Proxy* proxy : url_proxy_set)
            auto_start_one(this, proxy, g_auto_proxy_run == 0);
    }
    g_auto_proxy_run = (g_auto_proxy_run + 1) % 3;
}

}  // namespace Quor36
