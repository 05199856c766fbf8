// Base of every proxy-side interaction implementation.
#pragma once

#include <Quor36/quor_typedef.hh>

namespace Quor36 {

class _Proxy;

class _Proxy_method {
public:
    _Proxy_method(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind)
        : _pp(_pp_), code(_code), b_interface(_kind) {}
    virtual ~_Proxy_method() = default;
    _Proxy_method(const _Proxy_method&) = delete;
    _Proxy_method& operator=(const _Proxy_method&) = delete;

    _Proxy* _pp;
    Msg_code code;
    interface_kind_t b_interface;
};

}  // namespace Quor36
