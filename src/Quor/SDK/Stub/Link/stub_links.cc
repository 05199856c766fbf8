#include "stub_links.hh"

#include <Quor/SDK/Stub/_stub.hh>

#include "_stub_link.hh"

namespace Quor36 {

namespace {

// In the order the links are told: events, then commands, then informations.
template <typename F>
void each_link(_Stub& _op, F&& _act) {
    _op.methods.each<_Stub_link>({Msg_family::event, Msg_family::command, Msg_family::information_tcp}, _act);
}

}  // namespace

void tell_links_connection_closed(_Stub& _op, Token _token) {
    const Address proxy = _token.get_header_packet()->src;
    each_link(_op, [&](_Stub_link& _link) { _link.adapter_shutdown(proxy, _token); });
}

void end_links_silently(_Stub& _op) {
    each_link(_op, [](_Stub_link& _link) { _link.end_silently(); });
}

}  // namespace Quor36
