#include "address_text.hh"

#include <cstdlib>
#include <cstring>

#include <Vandrel/vd_inet.hh>

namespace Quor36 {

namespace {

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

}  // namespace

Address_text split_address_text(const char* _text) {
    Address_text t;
    if (_text == nullptr) {
        t.usable = false;
        return t;
    }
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

}  // namespace Quor36
