// The proxy-side implementation of the signalback pattern: acknowledges each signalback (with
// the check function's verdict) before on_signalback runs. Registered with its proxy.
#pragma once

#include <Quor/Memory/quor_memory.hh>
#include <Quor/SDK/Proxy/_proxy_method.hh>
#include <Quor36/quor_signalback.hh>

namespace Quor36 {

class _Proxy_signalback : public _Proxy_method {
public:
    // Built and destroyed with the registry lock held exclusively by the caller.
    _Proxy_signalback(_Proxy* _pp_, Msg_code _code, const interface_kind_t& _kind, Proxy_signalback* _mp_,
                      on_signalback_sync_t* _on_signalback_sync_);

    void adapter(Token _token, Msg_role _role) override;

    // Entry points of the proxy's dispatch, under the pump's shared registry hold; the token
    // stays the caller's.
    void adapter_signalback(Token _token);
    void adapter_signalback_cancel(Token _token);

    Proxy_signalback* mp;
    on_signalback_sync_t* on_signalback_sync_;
};

}  // namespace Quor36
