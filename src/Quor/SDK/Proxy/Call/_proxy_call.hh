// The proxy-side implementation of the call pattern: hands delegated answers to on_return.
// Registered with its proxy under its code for its whole life.
#pragma once

#include <Quor/Memory/quor_memory.hh>
#include <Quor/SDK/Proxy/_proxy_method.hh>

namespace Quor36 {

class Proxy_call;

class _Proxy_call : public _Proxy_method {
public:
    // Built and destroyed with the registry lock held exclusively by the caller.
    _Proxy_call(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind, Proxy_call* _mp_);

    void adapter(Token _token, Msg_role _role) override;

    // Entry point of the proxy's dispatch, under the pump's shared registry hold; the token
    // stays the caller's.
    void adapter_delegate_call_return(Token _token);

    Proxy_call* mp;
};

}  // namespace Quor36
