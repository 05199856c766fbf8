// The C interface's proxy-side signal: a Proxy_signal on a given proxy endpoint.
#pragma once

#include <Quor36/Quor.h>
#include <Quor36/quor_signal.hh>

#include "extern_quor.hh"
#include "extern_quor_proxy.hh"

namespace Quor36 {

class Extern_proxy_signal : public Extern_handle,
                            private Extern_attachment<Extern_proxy>,
                            public Proxy_signal {
public:
    static constexpr Extern_kind kind = Extern_kind::proxy_signal;

    Extern_proxy_signal(Extern_proxy& _proxy, Quor_code _code, on_quor_proxy_signal_return_ft* _on_return_);

    void on_return(Msg_num _msg_num, Error _err, double _elapsed) override;

private:
    on_quor_proxy_signal_return_ft* const on_return_;
};

}  // namespace Quor36
