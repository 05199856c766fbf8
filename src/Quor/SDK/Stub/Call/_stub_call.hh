// The stub-side implementation of the call pattern: answers each call with the handler's
// bytes or error. Registered with its stub under its code for its whole life.
#pragma once

#include <Quor/Memory/quor_memory.hh>
#include <Quor/SDK/Stub/_stub_method.hh>

namespace Quor36 {

class Stub_call;

class _Stub_call : public _Stub_method {
public:
    // Built and destroyed with the registry lock held exclusively by the caller.
    _Stub_call(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind, Pksize _max_return_size,
               Stub_call* _mp_);

    void adapter(Token _token, Msg_role _role) override;

    // Entry points of the stub's dispatch, under the pump's shared registry hold; the token
    // stays the caller's.
    void adapter_call(Token _token);
    void adapter_call_cancel(Token _token);

    Pksize max_return_size;
    Stub_call* mp;
};

}  // namespace Quor36
