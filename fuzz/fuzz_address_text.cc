// Feeds arbitrary text (up to its first zero byte) to the two parsers of what names a stub: the
// proxy's URL and the address text that resolution splits into host and stub. The texts come
// from applications, from configuration and, through the C interface, from scripting callers.
// Checks that every part is taken from the text itself, in place, and that the forms and ports
// agree with the text they were read from.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <Quor/Quor_processor/address_text.hh>
#include <Quor/SDK/Proxy/url.hh>

using namespace Quor36;

namespace {

[[noreturn]] void fail(const char* _what) {
    std::fprintf(stderr, "invariant broken: %s\n", _what);
    std::abort();
}

// Takes _part followed by _separator off the front of *_rest when the separator occurs there
// at the part's end; an empty part stands for a separator that may be absent.
bool take(std::string* _rest, const std::string& _part, const char* _separator) {
    const std::string expected = _part + _separator;
    if (_rest->compare(0, expected.size(), expected) == 0) {
        _rest->erase(0, expected.size());
        return true;
    }
    return _part.empty();
}

void check_url(const std::string& _text) {
    const URL url = get_URL_from_url(_text.c_str());
    if (!url.path.empty()) fail("the path was filled");
    std::string rest = _text;
    if (!take(&rest, url.protocol, "://") || !take(&rest, url.proxy_id, "@") || !take(&rest, url.node, ":"))
        fail("a part is not the text before its separator");
    if (url.protocol.find("://") != std::string::npos || url.proxy_id.find('@') != std::string::npos ||
        url.node.find(':') != std::string::npos)
        fail("a part holds its own separator");
    if (url.stub_id.find('/') != std::string::npos) fail("the stub holds a slash");
    if (rest.compare(0, url.stub_id.size(), url.stub_id) != 0) fail("the stub is not what follows the node");
    if (rest.size() > url.stub_id.size() && rest[url.stub_id.size()] != '/') fail("the stub was cut short");
}

void check_address(const std::string& _text) {
    const Address_text t = split_address_text(_text.c_str());
    const size_t colon = _text.find(':');
    if (colon == std::string::npos) {
        if (t.form != Text_form::name || !t.host.empty() || t.x != _text || t.port != 0)
            fail("a bare name was split");
        return;
    }
    if (t.host != _text.substr(0, colon) || t.x != _text.substr(colon + 1))
        fail("not split at the first colon");
    if (t.host.empty()) {
        if (t.form != Text_form::name || t.port != 0) fail("an empty host is not the name form");
        return;
    }
    if (t.port != static_cast<Port>(std::strtol(t.x.c_str(), nullptr, 10)))
        fail("the port is not X's number");
    const bool bracketed = t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']';
    if (bracketed != (t.form == Text_form::network)) fail("network form without brackets");
    if (t.form == Text_form::network) {
        // A usable network never stands for the limited broadcast address.
        if (t.usable == (t.ip == INADDR_NONE)) fail("a network is usable at the broadcast address");
        return;
    }
    if (!t.usable || t.mask != 0xFFFFFFFF) fail("a host or dotted text carries a network part");
    if ((t.form == Text_form::dotted) != (t.ip != INADDR_NONE))
        fail("the dotted form disagrees with its address");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* _data, size_t _size) {
    const std::string text(reinterpret_cast<const char*>(_data),
                           strnlen(reinterpret_cast<const char*>(_data), _size));
    check_url(text);
    check_address(text);
    return 0;
}
