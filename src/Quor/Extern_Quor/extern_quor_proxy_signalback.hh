// The C interface's proxy-side signalback: a Proxy_signalback on a given proxy endpoint, which
// accepts every signalback (C has no check function).
#pragma once

#include <Quor36/Quor.h>
#include <Quor36/quor_signalback.hh>

#include "extern_quor.hh"
#include "extern_quor_proxy.hh"

namespace Quor36 {

class Extern_proxy_signalback : public Extern_handle,
                                private Extern_attachment<Extern_proxy>,
                                public Proxy_signalback {
public:
    static constexpr Extern_kind kind = Extern_kind::proxy_signalback;

    Extern_proxy_signalback(Extern_proxy& _proxy, Quor_code _code,
                            on_quor_proxy_signalback_ft* _on_signalback_,
                            on_quor_proxy_signalback_cancel_ft* _on_signalback_cancel_);

    void on_signalback(const void* _buf_, Pksize _buf_size, double _elapsed) override;
    void on_signalback_cancel(Error _error) override;

private:
    on_quor_proxy_signalback_ft* const on_signalback_;
    on_quor_proxy_signalback_cancel_ft* const on_signalback_cancel_;
};

}  // namespace Quor36
