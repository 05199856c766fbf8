/*
 * Splits a proxy URL by cutting the known separators off the front of the text in turn; a null
 * text gives every part empty.
 */
#include "url.hh"

namespace Quor36 {

URL get_URL_from_url(const char* _text) {
    URL url;
    std::string rest = _text == nullptr ? std::string() : std::string(_text);
    auto take_before = [&rest](const char* _separator, std::string* _part) {
        const size_t at = rest.find(_separator);
        if (at == std::string::npos) return;
        *_part = rest.substr(0, at);
        rest.erase(0, at + std::char_traits<char>::length(_separator));
    };
    take_before("://", &url.protocol);
    take_before("@", &url.proxy_id);
    take_before(":", &url.node);
    const size_t slash = rest.find('/');
    url.stub_id = slash == std::string::npos ? rest : rest.substr(0, slash);
    return url;
}

}  // namespace Quor36
