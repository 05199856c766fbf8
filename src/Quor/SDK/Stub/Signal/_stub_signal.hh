// The stub-side implementation of the signal pattern: acknowledges each signal (with the check
// function's verdict) before on_signal runs. Registered with its stub under its code.
#pragma once

#include <Quor/Memory/quor_memory.hh>
#include <Quor/SDK/Stub/_stub_method.hh>
#include <Quor36/quor_signal.hh>

namespace Quor36 {

class _Stub_signal : public _Stub_method {
public:
    // Built and destroyed with the registry lock held exclusively by the caller.
    _Stub_signal(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind, Stub_signal* _mp_,
                 on_signal_sync_t* _on_signal_sync_);

    void adapter(Token _token, Msg_role _role) override;

    // Entry points of the stub's dispatch, under the pump's shared registry hold; the token
    // stays the caller's.
    void adapter_signal(Token _token);
    void adapter_signal_cancel(Token _token);

    Stub_signal* mp;
    on_signal_sync_t* on_signal_sync_;
};

}  // namespace Quor36
