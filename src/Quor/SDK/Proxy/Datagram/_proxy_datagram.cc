#include "_proxy_datagram.hh"

#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_datagram.hh>

namespace Quor36 {

_Proxy_datagram::_Proxy_datagram(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind,
                                 Proxy_datagram* _mp_)
    : _Proxy_method(_pp_, _code, _kind, Msg_family::datagram), mp(_mp_) {}

// Everything the handler needs is read before the hold is given up: the handler may delete this
// object. The address is the datagram's source as received; the name of the proxy's stub is not
// lent, since the datagram may come from another host of that port.
void _Proxy_datagram::adapter(Token _token, Msg_role _role) {
    if (_role != Msg_role::data) return;
    const Message_view datagram = view_answer(_token);
    const Address source(datagram.src.ip, datagram.src.port);
    Proxy_datagram* handle = mp;
    without_registry_hold(
        [&] { handle->on_datagram(source, datagram.data, datagram.size, datagram.elapsed); });
}

}  // namespace Quor36
