// The C interface's proxy-side event: a Proxy_event on a given proxy endpoint.
#pragma once

#include <Quor36/Quor.h>
#include <Quor36/quor_event.hh>

#include "extern_quor.hh"
#include "extern_quor_proxy.hh"

namespace Quor36 {

// Brings together three parts: the C handle, a private attachment to its Extern_proxy, and the
// Proxy_event whose three notifications it overrides.
class Extern_proxy_event : public Extern_handle, private Extern_attachment<Extern_proxy>, public Proxy_event {
public:
    static constexpr Extern_kind kind = Extern_kind::proxy_event;

    // Each of the three C function pointers is stored exactly as passed, including a null one.
    Extern_proxy_event(Extern_proxy& _proxy, Quor_code _code, on_quor_proxy_event_link_ft* _on_link_,
                       on_quor_proxy_event_unlink_ft* _on_unlink_, on_quor_proxy_event_ft* _on_event_);

    void on_link(Msg_num _msg_num, Error _err, double _time_) override;
    void on_unlink(Error _err) override;
    void on_event(const void* _event_data_, Pksize _event_size, double _elapsed) override;

private:
    // The three pointers are const, so they are fixed by the constructor and never replaced
    // afterwards.
    on_quor_proxy_event_link_ft* const on_link_;
    on_quor_proxy_event_unlink_ft* const on_unlink_;
    on_quor_proxy_event_ft* const on_event_;
};

}  // namespace Quor36
