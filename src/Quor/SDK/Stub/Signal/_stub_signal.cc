/*
 * Passes a proxy's signal requests and cancels to the Stub_signal handle. A request goes through
 * acknowledge_signal with an optional check built from the sync function. A cancel reaches
 * on_signal_cancel with the registry hold released.
 */
#include "_stub_signal.hh"

#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/request_common.hh>

namespace Quor36 {

_Stub_signal::_Stub_signal(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind, Stub_signal* _mp_,
                           on_signal_sync_t* _on_signal_sync_)
    : _Stub_method(_op_, _code, _kind, Msg_family::signal), mp(_mp_), on_signal_sync_(_on_signal_sync_) {}

void _Stub_signal::adapter(Token _token, Msg_role _role) {
    switch (_role) {
        case Msg_role::request:
            return adapter_signal(_token);
        case Msg_role::cancel:
            return adapter_signal_cancel(_token);
        // Any other role of the signal family is dropped without an answer.
        default:
            return;
    }
}

void _Stub_signal::adapter_signal(Token _token) {
    Signal_check check;
    // The integrated-interface constructor passes nullptr here, so check stays empty for it.
    if (on_signal_sync_ != nullptr)
        check = [this](const Message_view& _in) {
            return on_signal_sync_(mp, _in.src, const_cast<void*>(_in.data), _in.size, _in.elapsed,
                                   _in.limit);
        };
    auto handler = [handle = mp](const Message_view& _in) {
        handle->on_signal(_in.src, _in.data, _in.size, _in.elapsed);
    };
    acknowledge_signal(_token, check, handler, stub_sender());
}

void _Stub_signal::adapter_signal_cancel(Token _token) {
    const Message_view cancel = view_message(_token);
    // The handle is read while the hold is still held; the released part uses only this copy and
    // the local view.
    auto* const handle = mp;
    without_registry_hold([&] { handle->on_signal_cancel(cancel.src, cancel.error); });
}

}  // namespace Quor36
