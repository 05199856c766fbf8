// The C interface's proxy-side call: a Proxy_call on a given proxy endpoint.
#pragma once

#include <Quor36/Quor.h>
#include <Quor36/quor_call.hh>

#include "extern_quor.hh"
#include "extern_quor_proxy.hh"

namespace Quor36 {

class Extern_proxy_call : public Extern_handle, private Extern_attachment<Extern_proxy>, public Proxy_call {
public:
    static constexpr Extern_kind kind = Extern_kind::proxy_call;

    Extern_proxy_call(Extern_proxy& _proxy, Quor_code _code, on_quor_proxy_call_return_ft* _on_return_);

    void on_return(Msg_num _msg_num, Error _err, const void* _ret_data_, Pksize _ret_size,
                   double _elapsed) override;

private:
    on_quor_proxy_call_return_ft* const on_return_;
};

}  // namespace Quor36
