/*
 * Passes delegated callback answers, both normal and error answers, from the stub's dispatch to
 * the handle's on_return.
 */
#include "_stub_callback.hh"

#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_callback.hh>

namespace Quor36 {

_Stub_callback::_Stub_callback(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind,
                               Stub_callback* _mp_)
    : _Stub_method(_op_, _code, _kind, Msg_family::callback), mp(_mp_) {}

void _Stub_callback::adapter(Token _token, Msg_role _role) {
    switch (_role) {
        case Msg_role::answer:
        case Msg_role::error_answer:
            return adapter_delegate_callback_return(_token);
        // Every other role is dropped.
        default:
            return;
    }
}

void _Stub_callback::adapter_delegate_callback_return(Token _token) {
    // Viewed and copied into locals while the shared registry hold still guarantees that this
    // method exists; the lambda touches only these copies.
    const Message_view answer = view_answer(_token);
    auto* const handle = mp;
    without_registry_hold([&] {
        handle->on_return(answer.num, answer.src, answer.error, answer.data, answer.size, answer.elapsed);
    });
}

}  // namespace Quor36
