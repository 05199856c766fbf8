/*
 * The user-facing datagram pattern. Each Proxy_datagram registers a _Proxy_datagram, which hands
 * each received datagram of its code to on_datagram.
 */
#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_datagram.hh>

#include "_proxy_datagram.hh"

namespace Quor36 {

Proxy_datagram::Proxy_datagram(Msg_code _code)
    : _mp(new_registered<_Proxy_datagram>(_pp, _code, c_integrated_interface, this)) {}

Proxy_datagram::Proxy_datagram(Msg_code _code, const Proxy& _proxy_object)
    : Proxy(_proxy_object), _mp(new_registered<_Proxy_datagram>(_pp, _code, c_each_interface, this)) {}

Proxy_datagram::~Proxy_datagram() {
    if (delete_registered(_mp, _pp)) _pp = nullptr;  // the given proxy's own handle deletes it
}

// Ignores every datagram unless it is overridden.
void Proxy_datagram::on_datagram(Address, const void*, Pksize, double) {}

}  // namespace Quor36
