// The C interface's proxy endpoint: a Proxy that hands its notifications to C functions.
#pragma once

#include <Quor36/Quor.h>
#include <Quor36/quor_proxy.hh>

#include "extern_quor.hh"

namespace Quor36 {

class Extern_proxy : public Extern_endpoint<Extern_proxy>, public Proxy {
public:
    static constexpr Extern_kind kind = Extern_kind::proxy;

    Extern_proxy(on_quor_proxy_connect_ft* _on_connect_, on_quor_proxy_disconnect_ft* _on_disconnect_);
    // Stops first, so that no handler still runs on another thread while the callbacks go.
    ~Extern_proxy() override;

    void on_connect() override;
    void on_disconnect() override;

private:
    on_quor_proxy_connect_ft* const on_connect_;
    on_quor_proxy_disconnect_ft* const on_disconnect_;
};

}  // namespace Quor36
