// The stub-side implementation of the datagram pattern: one UDP datagram per cast, from the
// stub's port to the same port of the destination host. Registered with its stub under its code
// for its whole life; a stub never receives datagrams.
#pragma once

#include <Quor/SDK/Stub/_stub_method.hh>

namespace Quor36 {

class Stub_datagram;

class _Stub_datagram : public _Stub_method {
public:
    // Built and destroyed with the registry lock held exclusively by the caller.
    _Stub_datagram(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind, Stub_datagram* _mp_);

    // The public cast; holds the registry lock shared.
    Error cast(IP _ip, const void* _data_, Pksize _size);

    void adapter(Token, Msg_role) override {}

    Stub_datagram* mp;
};

}  // namespace Quor36
