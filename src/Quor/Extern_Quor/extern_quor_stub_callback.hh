// The C interface's stub-side callback: a Stub_callback on a given stub endpoint.
#pragma once

#include <Quor36/Quor.h>
#include <Quor36/quor_callback.hh>

#include "extern_quor.hh"
#include "extern_quor_stub.hh"

namespace Quor36 {

// Made of the C handle, a private attachment to its Extern_stub, and the Stub_callback whose
// on_return it overrides.
class Extern_stub_callback : public Extern_handle,
                             private Extern_attachment<Extern_stub>,
                             public Stub_callback {
public:
    static constexpr Extern_kind kind = Extern_kind::stub_callback;

    // _on_return_ may be null, in which case returns are dropped.
    Extern_stub_callback(Extern_stub& _stub, Quor_code _code, on_quor_stub_callback_return_ft* _on_return_);

    void on_return(Msg_num _msg_num, Address _proxy_addr, Error _err, const void* _ret_data_,
                   Pksize _ret_size, double _elapsed) override;

private:
    // Being const, this pointer is fixed by the constructor.
    on_quor_stub_callback_return_ft* const on_return_;
};

}  // namespace Quor36
