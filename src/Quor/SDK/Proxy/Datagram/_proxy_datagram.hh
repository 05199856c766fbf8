// The proxy-side implementation of the datagram pattern: hands each datagram of its code to
// on_datagram. Registered with its proxy under its code for its whole life.
#pragma once

#include <Quor/SDK/Proxy/_proxy_method.hh>

namespace Quor36 {

class Proxy_datagram;

class _Proxy_datagram : public _Proxy_method {
public:
    // Built and destroyed with the registry lock held exclusively by the caller.
    _Proxy_datagram(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind, Proxy_datagram* _mp_);

    // A received datagram, under the pump's shared hold.
    void adapter(Token _token, Msg_role _role) override;

    Proxy_datagram* mp;
};

}  // namespace Quor36
