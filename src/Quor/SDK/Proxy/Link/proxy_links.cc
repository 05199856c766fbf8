#include "proxy_links.hh"

#include <Quor/SDK/Proxy/_proxy.hh>

#include "_proxy_link.hh"

namespace Quor36 {

namespace {

// In the order the links are told: events, then informations, then commands.
template <typename F>
void each_link(_Proxy& _pp, F&& _act) {
    _pp.methods.each<_Proxy_link>({Msg_family::event, Msg_family::information_tcp, Msg_family::command},
                                  _act);
}

}  // namespace

void tell_links_connection_lost(_Proxy& _pp, Token _token) {
    each_link(_pp, [&](_Proxy_link& _link) { _link.adapter_disconnect(_token); });
}

void end_links_silently(_Proxy& _pp) {
    each_link(_pp, [](_Proxy_link& _link) { _link.end_silently(); });
}

}  // namespace Quor36
