// The C interface's stub endpoint: a Stub that hands its notifications to C functions.
#pragma once

#include <Quor36/Quor.h>
#include <Quor36/quor_stub.hh>

#include "extern_quor.hh"

namespace Quor36 {

class Extern_stub : public Extern_endpoint<Extern_stub>, public Stub {
public:
    static constexpr Extern_kind kind = Extern_kind::stub;

    Extern_stub(on_quor_stub_connect_ft* _on_connect_, on_quor_stub_disconnect_ft* _on_disconnect_);
    // Stops first, so that no handler still runs on another thread while the callbacks go.
    ~Extern_stub() override;

    void on_connect(Address _proxy_addr) override;
    void on_disconnect(Address _proxy_addr) override;

private:
    on_quor_stub_connect_ft* const on_connect_;
    on_quor_stub_disconnect_ft* const on_disconnect_;
};

}  // namespace Quor36
