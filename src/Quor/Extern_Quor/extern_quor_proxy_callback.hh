// The C interface's proxy-side callback: a Proxy_callback on a given proxy endpoint.
#pragma once

#include <Quor36/Quor.h>
#include <Quor36/quor_callback.hh>

#include "extern_quor.hh"
#include "extern_quor_proxy.hh"

namespace Quor36 {

class Extern_proxy_callback : public Extern_handle,
                              private Extern_attachment<Extern_proxy>,
                              public Proxy_callback {
public:
    static constexpr Extern_kind kind = Extern_kind::proxy_callback;

    Extern_proxy_callback(Extern_proxy& _proxy, Quor_code _code, Quor_pksize _max_return_size,
                          on_quor_proxy_callback_ft* _on_callback_,
                          on_quor_proxy_callback_cancel_ft* _on_callback_cancel_);

    // Without a C function: success with no bytes.
    Error on_callback(const void* _in_buf_, Pksize _in_buf_size, void* _out_buf_, Pksize* _out_buf_size_,
                      double _elapsed, double _limit) override;
    void on_callback_cancel(Error _error) override;

private:
    on_quor_proxy_callback_ft* const on_callback_;
    on_quor_proxy_callback_cancel_ft* const on_callback_cancel_;
};

}  // namespace Quor36
