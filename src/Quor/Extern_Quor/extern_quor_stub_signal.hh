// The C interface's stub-side signal: a Stub_signal on a given stub endpoint, which accepts
// every signal (C has no check function).
#pragma once

#include <Quor36/Quor.h>
#include <Quor36/quor_signal.hh>

#include "extern_quor.hh"
#include "extern_quor_stub.hh"

namespace Quor36 {

class Extern_stub_signal : public Extern_handle, private Extern_attachment<Extern_stub>, public Stub_signal {
public:
    static constexpr Extern_kind kind = Extern_kind::stub_signal;

    Extern_stub_signal(Extern_stub& _stub, Quor_code _code, on_quor_stub_signal_ft* _on_signal_,
                       on_quor_stub_signal_cancel_ft* _on_signal_cancel_);

    void on_signal(Address _proxy_addr, const void* _buf_, Pksize _buf_size, double _elapsed) override;
    void on_signal_cancel(Address _proxy_addr, Error _error) override;

private:
    on_quor_stub_signal_ft* const on_signal_;
    on_quor_stub_signal_cancel_ft* const on_signal_cancel_;
};

}  // namespace Quor36
