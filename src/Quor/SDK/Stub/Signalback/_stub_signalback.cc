/*
 * Hands answers and error answers of a delegated signalback to the handle's on_return, with the
 * registry hold released while it runs. Every other role is dropped.
 */
#include "_stub_signalback.hh"

#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_signalback.hh>

namespace Quor36 {

_Stub_signalback::_Stub_signalback(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind,
                                   Stub_signalback* _mp_)
    : _Stub_method(_op_, _code, _kind, Msg_family::signalback), mp(_mp_) {}

void _Stub_signalback::adapter(Token _token, Msg_role _role) {
    switch (_role) {
        case Msg_role::answer:
        case Msg_role::error_answer:
            return adapter_delegate_signalback_return(_token);
        default:
            return;
    }
}

void _Stub_signalback::adapter_delegate_signalback_return(Token _token) {
    // The view and the handle are taken while the hold is held; the released callback uses only
    // these locals.
    const Message_view answer = view_answer(_token);
    auto* const handle = mp;
    without_registry_hold([&] { handle->on_return(answer.num, answer.src, answer.error, answer.elapsed); });
}

}  // namespace Quor36
