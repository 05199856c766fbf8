/*
 * Routes each call message by its role: to the handle's on_call, whose output is sent back, or to
 * on_call_cancel.
 */
#include "_stub_call.hh"

#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_call.hh>

namespace Quor36 {

_Stub_call::_Stub_call(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind, Pksize _max_return_size,
                       Stub_call* _mp_)
    : _Stub_method(_op_, _code, _kind, Msg_family::call), max_return_size(_max_return_size), mp(_mp_) {}

void _Stub_call::adapter(Token _token, Msg_role _role) {
    switch (_role) {
        case Msg_role::request:
            return adapter_call(_token);
        case Msg_role::cancel:
            return adapter_call_cancel(_token);
        // Any other role is ignored.
        default:
            return;
    }
}

void _Stub_call::adapter_call(Token _token) {
    // Captures the handle, not this, so the handler runs against the application object alone.
    // stub_sender is evaluated before answer_with_payload starts.
    auto handler = [handle = mp](const Message_view& _in, void* _out_, Pksize* _out_size_) {
        return handle->on_call(_in.src, _in.data, _in.size, _out_, _out_size_, _in.elapsed, _in.limit);
    };
    answer_with_payload(_token, max_return_size, handler, stub_sender());
}

void _Stub_call::adapter_call_cancel(Token _token) {
    // Read while the pump's shared registry hold keeps this method from being destroyed; the
    // callback then uses only these copies.
    const Message_view cancel = view_message(_token);
    auto* const handle = mp;
    without_registry_hold([&] { handle->on_call_cancel(cancel.src, cancel.error); });
}

}  // namespace Quor36
