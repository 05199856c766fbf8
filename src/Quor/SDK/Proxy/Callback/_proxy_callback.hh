// The proxy-side implementation of the callback pattern: answers each callback with the
// handler's bytes or error. Registered with its proxy under its code for its whole life.
#pragma once

#include <Quor/Memory/quor_memory.hh>
#include <Quor/SDK/Proxy/_proxy_method.hh>

namespace Quor36 {

class Proxy_callback;

class _Proxy_callback : public _Proxy_method {
public:
    // Built and destroyed with the registry lock held exclusively by the caller.
    _Proxy_callback(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind, Pksize _max_return_size,
                    Proxy_callback* _mp_);

    void adapter(Token _token, Msg_role _role) override;

    // Entry points of the proxy's dispatch, under the pump's shared registry hold; the token
    // stays the caller's.
    void adapter_callback(Token _token);
    void adapter_callback_cancel(Token _token);

    Pksize max_return_size;
    Proxy_callback* mp;
};

}  // namespace Quor36
