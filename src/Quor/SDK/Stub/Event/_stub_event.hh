// The stub-side implementation of the event pattern: the shared link machinery, with nothing
// kept per link, plus the fan-out of notifications. Registered with its stub under its code for
// its whole life.
#pragma once

#include <Quor/SDK/Stub/Link/_stub_link.hh>

namespace Quor36 {

class Stub_event;

class _Stub_event : public _Stub_link_book<No_link_record> {
public:
    // Built and destroyed with the registry lock held exclusively by the caller.
    _Stub_event(_Stub* _op_, Msg_code _code, const interface_kind_t& _kind, Stub_event* _mp_);

    // The public notify (a null _buffer_ or a _size of 0: no bytes); holds the registry lock
    // shared.
    Error notify(const void* _buffer_, Pksize _size);

    Stub_event* mp;

protected:
    Error call_on_link(const Message_view& _request, const Packet& _packet) override;
    void call_on_unlink(Address _proxy_addr, Error _err) override;
    EMsg disconnect_type_of(const No_link_record&) const override { return EMsg::event_disconnect; }

private:
    // The relay's answer: 0, or the error of a refused message (which is released).
    Error send_event(Address _proxy, Token _payload, Pksize _size, const vd_clock_t& _now);
};

}  // namespace Quor36
