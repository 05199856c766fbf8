// The C interface's stub-side call: a Stub_call on a given stub endpoint.
#pragma once

#include <Quor36/Quor.h>
#include <Quor36/quor_call.hh>

#include "extern_quor.hh"
#include "extern_quor_stub.hh"

namespace Quor36 {

class Extern_stub_call : public Extern_handle, private Extern_attachment<Extern_stub>, public Stub_call {
public:
    static constexpr Extern_kind kind = Extern_kind::stub_call;

    Extern_stub_call(Extern_stub& _stub, Quor_code _code, Quor_pksize _max_return_size,
                     on_quor_stub_call_ft* _on_call_, on_quor_stub_call_cancel_ft* _on_call_cancel_);

    // Without a C function: success with no bytes.
    Error on_call(Address _proxy_addr, const void* _in_buf_, Pksize _in_buf_size, void* _out_buf_,
                  Pksize* _out_buf_size_, double _elapsed, double _limit) override;
    void on_call_cancel(Address _proxy_addr, Error _error) override;

private:
    on_quor_stub_call_ft* const on_call_;
    on_quor_stub_call_cancel_ft* const on_call_cancel_;
};

}  // namespace Quor36
