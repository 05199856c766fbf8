/*
 * The public signalback handle registers its implementation with the proxy and unregisters it on
 * destruction. Only the constructor that takes a proxy passes a sync check function. Its handlers
 * do nothing by default.
 */
#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_signalback.hh>

#include "_proxy_signalback.hh"

namespace Quor36 {

Proxy_signalback::Proxy_signalback(Msg_code _code)
    : _mp(new_registered<_Proxy_signalback>(_pp, _code, c_integrated_interface, this, nullptr)) {}

Proxy_signalback::Proxy_signalback(Msg_code _code, const Proxy& _proxy_object,
                                   on_signalback_sync_t* _on_signalback_sync_)
    : Proxy(_proxy_object),
      _mp(new_registered<_Proxy_signalback>(_pp, _code, c_each_interface, this, _on_signalback_sync_)) {}

Proxy_signalback::~Proxy_signalback() {
    if (delete_registered(_mp, _pp)) _pp = nullptr;  // the given proxy's own handle deletes it
}

void Proxy_signalback::on_signalback(const void*, Pksize, double) {}

void Proxy_signalback::on_signalback_cancel(Error) {}

}  // namespace Quor36
