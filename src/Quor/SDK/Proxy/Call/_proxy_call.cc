/*
 * Receives the answers to delegated calls for one proxy method and passes each one to on_return,
 * with the registry hold let go.
 */
#include "_proxy_call.hh"

#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_call.hh>

namespace Quor36 {

_Proxy_call::_Proxy_call(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind, Proxy_call* _mp_)
    : _Proxy_method(_pp_, _code, _kind, Msg_family::call), mp(_mp_) {}

// Answers and error answers both go to on_return; every other role is ignored.
void _Proxy_call::adapter(Token _token, Msg_role _role) {
    switch (_role) {
        case Msg_role::answer:
        case Msg_role::error_answer:
            return adapter_delegate_call_return(_token);
        default:
            return;
    }
}

void _Proxy_call::adapter_delegate_call_return(Token _token) {
    const Message_view answer = view_answer(_token);
    // The answer's view and the handle are taken first, since on_return runs without the hold.
    auto* const handle = mp;
    without_registry_hold(
        [&] { handle->on_return(answer.num, answer.error, answer.data, answer.size, answer.elapsed); });
}

}  // namespace Quor36
