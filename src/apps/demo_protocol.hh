// What the demo's stub and proxy agree on beyond the sample protocol (sample_protocol.hh): the
// control call through which the proxy asks the stub to act toward it, the texts they
// exchange and the limits they wait with.
#pragma once

#include <future>
#include <string>

#include <Quor36/Sample/sample_answers.hh>
#include <Quor36/Sample/sample_protocol.hh>
#include <Quor36/quor.hh>

namespace quor36_app {

using namespace Quor36;

// The control call: a request "verb payload", answered after the stub acted, with the error of
// the library operation it ran and a short text:
//   backs             runs callbacks and signalbacks toward the asking proxy; "succeeded/total"
//   notify TEXT       Stub_event::notify(TEXT); ""
//   publish TEXT      Stub_information::write(TEXT); "H", H entries in the stub's history
//   command           nothing; "N M H TEXT": N commands mirrored, the newest sent on model M
//                     (0 on post, 1 on timer) with bytes TEXT, H kept for the asking proxy
//   links             nothing; "L U": L links accepted, U ended by a proxy or its connection
//   cast TEXT         Stub_datagram::cast(TEXT) to the asking proxy's ip; ""
//   broadcast TEXT    Stub_datagram::broadcast(TEXT); "no route" when the stub's host has no
//                     route for 255.255.255.255 (nothing is sent), else ""
constexpr Msg_code control_code = 9;

constexpr const char* backs_verb = "backs";
constexpr const char* notify_verb = "notify";
constexpr const char* publish_verb = "publish";
constexpr const char* command_verb = "command";
constexpr const char* links_verb = "links";
constexpr const char* cast_verb = "cast";
constexpr const char* broadcast_verb = "broadcast";
constexpr const char* no_route_answer = "no route";

constexpr Pksize max_answer_size = 256;
constexpr double exchange_limit = 5.0;    // seconds, for each exchange
constexpr double backs_limit = 60.0;      // the stub runs twelve exchanges inside that one call
constexpr double connect_limit = 20.0;    // name discovery and the proxy's connect run once a second
constexpr double command_interval = 0.1;  // seconds between the command's periodic sends
constexpr unsigned timer_sends = 3;       // periodic sends the stub must see

// Requests carry a text naming their pattern and form; the sample's echoes send it back.
inline std::string request_text(const std::string& _pattern, const std::string& _form) {
    return _pattern + " " + _form + " request";
}

// The bytes of a payload as text (a null payload is empty).
inline std::string text_of(const void* _data, Pksize _size) {
    return _data == nullptr ? std::string() : std::string(static_cast<const char*>(_data), _size);
}

inline Pksize size_of(const std::string& _text) {
    return static_cast<Pksize>(_text.size());
}

// The backs request's answer: how many of the stub's exchanges succeeded, of how many.
struct Backs_verdict {
    unsigned succeeded;
    unsigned total;
};

// Seconds from _sent (get_cpu_clock) to the delegated answer's arrival in its handler: the whole
// exchange, as the awaited forms report it.
inline double seconds_between(Clock _sent, const Sample_answer& _answer) {
    return double(_answer.arrived - _sent) / double(get_cpu_hz());
}

// The promise forms send on the calling thread and await on another one, as a promise allows:
// runs _await there and returns its result.
template <typename F>
auto on_another_thread(F _await) {
    return std::async(std::launch::async, _await).get();
}

}  // namespace quor36_app
