// The stub-side implementation of the callback pattern: hands delegated answers to on_return.
// Registered with its stub under its code for its whole life.
#pragma once

#include <Quor/Memory/quor_memory.hh>
#include <Quor/SDK/Stub/_stub_method.hh>

namespace Quor36 {

class Stub_callback;

class _Stub_callback : public _Stub_method {
public:
    // Built and destroyed with the registry lock held exclusively by the caller.
    _Stub_callback(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind, Stub_callback* _mp_);

    void adapter(Token _token, Msg_role _role) override;

    // Entry point of the stub's dispatch, under the pump's shared registry hold; the token
    // stays the caller's.
    void adapter_delegate_callback_return(Token _token);

    Stub_callback* mp;
};

}  // namespace Quor36
