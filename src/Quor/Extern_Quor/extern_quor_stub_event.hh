// The C interface's stub-side event: a Stub_event on a given stub endpoint.
#pragma once

#include <Quor36/Quor.h>
#include <Quor36/quor_event.hh>

#include "extern_quor.hh"
#include "extern_quor_stub.hh"

namespace Quor36 {

class Extern_stub_event : public Extern_handle, private Extern_attachment<Extern_stub>, public Stub_event {
public:
    static constexpr Extern_kind kind = Extern_kind::stub_event;

    Extern_stub_event(Extern_stub& _stub, Quor_code _code, on_quor_stub_event_link_ft* _on_event_link_,
                      on_quor_stub_event_unlink_ft* _on_event_unlink_);

    // Without a C function: the link is accepted.
    Error on_link(Address _proxy_addr, double _elapsed, double _limit) override;
    void on_unlink(Address _proxy_addr, Error _err) override;

private:
    on_quor_stub_event_link_ft* const on_event_link_;
    on_quor_stub_event_unlink_ft* const on_event_unlink_;
};

}  // namespace Quor36
