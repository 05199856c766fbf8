/*
 * Serves the callbacks a stub sends to one proxy method. A request is answered through
 * answer_with_payload from what on_callback produces, with max_return_size as the limit of the
 * reply, and a cancel is passed to on_callback_cancel.
 */
#include "_proxy_callback.hh"

#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_callback.hh>

namespace Quor36 {

_Proxy_callback::_Proxy_callback(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind,
                                 Pksize _max_return_size, Proxy_callback* _mp_)
    : _Proxy_method(_pp_, _code, _kind, Msg_family::callback), max_return_size(_max_return_size), mp(_mp_) {}

// Only requests and cancels are handled; every other role is dropped.
void _Proxy_callback::adapter(Token _token, Msg_role _role) {
    switch (_role) {
        case Msg_role::request:
            return adapter_callback(_token);
        case Msg_role::cancel:
            return adapter_callback_cancel(_token);
        default:
            return;
    }
}

void _Proxy_callback::adapter_callback(Token _token) {
    // The handler captures mp by value, so it needs nothing else of this object while it runs.
    auto handler = [handle = mp](const Message_view& _in, void* _out_, Pksize* _out_size_) {
        return handle->on_callback(_in.data, _in.size, _out_, _out_size_, _in.elapsed, _in.limit);
    };
    answer_with_payload(_token, max_return_size, handler, proxy_sender(endpoint));
}

void _Proxy_callback::adapter_callback_cancel(Token _token) {
    // The error and the handle are read before the hold is given up.
    const Error error = view_message(_token).error;
    auto* const handle = mp;
    without_registry_hold([&] { handle->on_callback_cancel(error); });
}

}  // namespace Quor36
