/*
 * Hands the stub's answers to a delegated signal to the handle's on_return, with the registry hold
 * given up while it runs; every other role is ignored.
 */
#include "_proxy_signal.hh"

#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_signal.hh>

namespace Quor36 {

_Proxy_signal::_Proxy_signal(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind, Proxy_signal* _mp_)
    : _Proxy_method(_pp_, _code, _kind, Msg_family::signal), mp(_mp_) {}

void _Proxy_signal::adapter(Token _token, Msg_role _role) {
    switch (_role) {
        case Msg_role::answer:
        case Msg_role::error_answer:
            return adapter_delegate_signal_return(_token);
        default:
            return;
    }
}

void _Proxy_signal::adapter_delegate_signal_return(Token _token) {
    const Message_view answer = view_answer(_token);
    // The handle is copied before the hold is released.
    auto* const handle = mp;
    without_registry_hold([&] { handle->on_return(answer.num, answer.error, answer.elapsed); });
}

}  // namespace Quor36
