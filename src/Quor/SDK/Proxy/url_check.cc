#include "url_check.hh"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <Quor/Quor_processor/address_text.hh>
#include <Quor/Quor_processor/host_lookup.hh>
#include <Quor/Quor_processor/named_stubs.hh>

#include "url.hh"

namespace Quor36 {

namespace {

// The address text reads a leading number of X as a port cut to 16 bits: 70000 would quietly
// become 4464 and 65536 the name "65536". A leading number outside the ports is refused instead.
bool port_out_of_range(const std::string& _x) {
    const char* text = _x.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text) return false;  // no leading number: a name
    return errno == ERANGE || value < 0 || value > 65535;
}

}  // namespace

std::string url_refusal(const char* _url) {
    const URL url = get_URL_from_url(_url);
    if (!url.protocol.empty() && url.protocol != "quor36") return {};
    if (url.stub_id.empty()) return "it names no stub";
    const std::string text = url.node.empty() ? url.stub_id : url.node + ":" + url.stub_id;
    const Address_text t = split_address_text(text.c_str());
    if (t.form != Text_form::name && port_out_of_range(t.x)) return "the port is outside 1..65535";
    if (t.port == 0 && t.x.size() > stub_name_length_max)
        return "the stub name is longer than a name announcement carries (" +
               std::to_string(stub_name_length_max) + " characters)";
    if (t.form == Text_form::network && !t.usable) return "the network in brackets is no dotted address";
    if (t.form == Text_form::host) {
        std::vector<IP> ips;
        if (!host_addresses(t.host, &ips))
            return "the host \"" + t.host + "\" is no address and does not resolve";
        if (ips.empty()) return "the host \"" + t.host + "\" has no IPv4 address";
    }
    return {};
}

}  // namespace Quor36
