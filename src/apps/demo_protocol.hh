// What the sample stub and proxy agree on: message codes, the texts they exchange and the
// limits they wait with.
#pragma once

#include <string>

#include <Quor36/quor.hh>

namespace quor36_app {

using namespace Quor36;

// One code per request pattern, plus the proxy's request that the stub run its callbacks and
// signalbacks toward it.
constexpr Msg_code call_code = 1;
constexpr Msg_code signal_code = 2;
constexpr Msg_code callback_code = 3;
constexpr Msg_code signalback_code = 4;
constexpr Msg_code backs_code = 9;

constexpr Pksize max_answer_size = 256;
constexpr double exchange_limit = 5.0;  // seconds, for each exchange
constexpr double backs_limit = 60.0;    // the stub runs twelve exchanges inside that one call
constexpr double connect_limit = 20.0;  // name discovery and the proxy's connect run once a second

// Requests carry a text naming their pattern and form; answers repeat it after a fixed prefix,
// so that each side can see it got the answer to its own request.
inline std::string request_text(const std::string& _pattern, const std::string& _form) {
    return _pattern + " " + _form + " request";
}
constexpr const char* stub_answer_prefix = "stub answers: ";
constexpr const char* proxy_answer_prefix = "proxy answers: ";

// A request of the pattern a check function accepts starts with the pattern's name.
inline bool names_pattern(const void* _data, Pksize _size, const std::string& _pattern) {
    return _data != nullptr && _size >= _pattern.size() &&
           std::string(static_cast<const char*>(_data), _pattern.size()) == _pattern;
}

// A refusal by a check function; any non-zero value travels back to the requester.
constexpr Error refused_request = 7;

// The bytes of a payload as text (a null payload is empty).
inline std::string text_of(const void* _data, Pksize _size) {
    return _data == nullptr ? std::string() : std::string(static_cast<const char*>(_data), _size);
}

inline Pksize size_of(const std::string& _text) {
    return static_cast<Pksize>(_text.size());
}

// The backs request's answer: how many of the stub's exchanges succeeded, of how many.
struct Backs_verdict {
    uint32_t succeeded;
    uint32_t total;
};

}  // namespace quor36_app
