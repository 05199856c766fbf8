/*
 * Takes the signalbacks the stub sends, and their cancels. A signalback goes to acknowledge_signal
 * together with two things: an optional check built from the registered sync function, and a
 * handler that calls on_signalback. A cancel's error goes to on_signalback_cancel, with the
 * registry hold given up.
 */
#include "_proxy_signalback.hh"

#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/request_common.hh>

namespace Quor36 {

_Proxy_signalback::_Proxy_signalback(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind,
                                     Proxy_signalback* _mp_, on_signalback_sync_t* _on_signalback_sync_)
    : _Proxy_method(_pp_, _code, _kind, Msg_family::signalback),
      mp(_mp_),
      on_signalback_sync_(_on_signalback_sync_) {}

void _Proxy_signalback::adapter(Token _token, Msg_role _role) {
    switch (_role) {
        case Msg_role::request:
            return adapter_signalback(_token);
        case Msg_role::cancel:
            return adapter_signalback_cancel(_token);
        default:
            return;
    }
}

void _Proxy_signalback::adapter_signalback(Token _token) {
    Signal_check check;
    // Without a sync function, the check is left default-constructed.
    if (on_signalback_sync_ != nullptr)
        check = [this](const Message_view& _in) {
            return on_signalback_sync_(mp, const_cast<void*>(_in.data), _in.size, _in.elapsed, _in.limit);
        };
    auto handler = [handle = mp](const Message_view& _in) {
        handle->on_signalback(_in.data, _in.size, _in.elapsed);
    };
    acknowledge_signal(_token, check, handler, proxy_sender(endpoint));
}

void _Proxy_signalback::adapter_signalback_cancel(Token _token) {
    const Error error = view_message(_token).error;
    auto* const handle = mp;
    without_registry_hold([&] { handle->on_signalback_cancel(error); });
}

}  // namespace Quor36
