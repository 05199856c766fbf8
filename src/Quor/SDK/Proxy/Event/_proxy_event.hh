// The proxy-side implementation of the event pattern: the shared link machinery plus the
// delivery of notifications to on_event. Registered with its proxy under its code for its
// whole life.
#pragma once

#include <Quor/SDK/Proxy/Link/_proxy_link.hh>

namespace Quor36 {

class Proxy_event;

class _Proxy_event : public _Proxy_link {
public:
    // Built and destroyed with the registry lock held exclusively by the caller.
    _Proxy_event(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind, Proxy_event* _mp_);

    // A notification, under the pump's shared hold; dropped while the proxy is not linked.
    void adapter_event(Token _token);

    Proxy_event* mp;

protected:
    void call_on_link(Msg_num _msg_num, Error _err, double _elapsed) override;
    void call_on_unlink(Error _err) override;
    EMsg shutdown_type() const override { return EMsg::event_shutdown; }
    void adapter_data(Token _token, Msg_role) override { adapter_event(_token); }
};

}  // namespace Quor36
