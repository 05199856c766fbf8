/*
 * The user-facing callback pattern. Each Proxy_callback registers a _Proxy_callback, which answers
 * the stub's callbacks through the virtual handlers below.
 */
#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_callback.hh>

#include "_proxy_callback.hh"

namespace Quor36 {

Proxy_callback::Proxy_callback(Msg_code _code, Pksize _max_return_size)
    : _mp(new_registered<_Proxy_callback>(_pp, _code, c_integrated_interface, _max_return_size, this)) {}

Proxy_callback::Proxy_callback(Msg_code _code, Pksize _max_return_size, const Proxy& _proxy_object)
    : Proxy(_proxy_object),
      _mp(new_registered<_Proxy_callback>(_pp, _code, c_each_interface, _max_return_size, this)) {}

Proxy_callback::~Proxy_callback() {
    if (delete_registered(_mp, _pp)) _pp = nullptr;  // the given proxy's own handle deletes it
}

// By default a callback writes nothing and reports no error.
Error Proxy_callback::on_callback(const void*, Pksize, void*, Pksize*, double, double) {
    return QUOR_ERR_NONE_;
}

// A cancel is ignored unless it is overridden.
void Proxy_callback::on_callback_cancel(Error) {}

}  // namespace Quor36
