// Base of every stub-side interaction implementation: the stub it is registered with, the code
// it serves and how it was built.
#pragma once

#include <Quor/Memory/quor_memory.hh>
#include <Quor/struct/msg_types.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

class _Stub;

class _Stub_method {
public:
    _Stub_method(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind)
        : _op(_op_), code(_code), b_interface(_kind) {}
    virtual ~_Stub_method() = default;
    // The endpoint's dispatch hands the object every message of its family and code, under the
    // pump's shared registry hold; _role says what the message is. The token stays the caller's.
    // Roles the object has no use for are ignored.
    virtual void adapter(Token _token, Msg_role _role) = 0;
    _Stub_method(const _Stub_method&) = delete;
    _Stub_method& operator=(const _Stub_method&) = delete;

    _Stub* _op;
    Msg_code code;
    interface_kind_t b_interface;
};

}  // namespace Quor36
