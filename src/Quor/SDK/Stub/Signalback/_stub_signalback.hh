// The stub-side implementation of the signalback pattern: hands delegated verdicts to
// on_return. Registered with its stub under its code for its whole life.
#pragma once

#include <Quor/Memory/quor_memory.hh>
#include <Quor/SDK/Stub/_stub_method.hh>

namespace Quor36 {

class Stub_signalback;

class _Stub_signalback : public _Stub_method {
public:
    // Built and destroyed with the registry lock held exclusively by the caller.
    _Stub_signalback(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind, Stub_signalback* _mp_);

    void adapter(Token _token, Msg_role _role) override;

    // Entry point of the stub's dispatch, under the pump's shared registry hold; the token
    // stays the caller's.
    void adapter_delegate_signalback_return(Token _token);

    Stub_signalback* mp;
};

}  // namespace Quor36
