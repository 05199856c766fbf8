// The C interface's stub-side signalback: a Stub_signalback on a given stub endpoint.
#pragma once

#include <Quor36/Quor.h>
#include <Quor36/quor_signalback.hh>

#include "extern_quor.hh"
#include "extern_quor_stub.hh"

namespace Quor36 {

// A Stub_signalback that is also a C handle and stays attached to its Extern_stub. It overrides
// only the return event.
class Extern_stub_signalback : public Extern_handle,
                               private Extern_attachment<Extern_stub>,
                               public Stub_signalback {
public:
    // Stored in the handle by the constructor through Extern_handle(kind).
    static constexpr Extern_kind kind = Extern_kind::stub_signalback;

    Extern_stub_signalback(Extern_stub& _stub, Quor_code _code,
                           on_quor_stub_signalback_return_ft* _on_return_);

    // Passes a return to on_return_ when it is set; otherwise the return is dropped.
    void on_return(Msg_num _msg_num, Address _proxy_addr, Error _err, double _elapsed) override;

private:
    // Null when the C caller gave no callback.
    on_quor_stub_signalback_return_ft* const on_return_;
};

}  // namespace Quor36
