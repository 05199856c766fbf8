// Base of every proxy-side interaction implementation.
#pragma once

#include <Quor/Memory/quor_memory.hh>
#include <Quor/struct/msg_types.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

class _Proxy;

class _Proxy_method {
public:
    _Proxy_method(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind)
        : _pp(_pp_), code(_code), b_interface(_kind) {}
    virtual ~_Proxy_method() = default;
    // The endpoint's dispatch hands the object every message of its family and code, under the
    // pump's shared registry hold; _role says what the message is. The token stays the caller's.
    // Roles the object has no use for are ignored.
    virtual void adapter(Token _token, Msg_role _role) = 0;
    _Proxy_method(const _Proxy_method&) = delete;
    _Proxy_method& operator=(const _Proxy_method&) = delete;

    _Proxy* _pp;
    Msg_code code;
    interface_kind_t b_interface;
};

}  // namespace Quor36
