// The C interface's proxy-side information: a Proxy_information on a given proxy endpoint.
#pragma once

#include <Quor36/Quor.h>
#include <Quor36/quor_information.hh>

#include "extern_quor.hh"
#include "extern_quor_proxy.hh"

namespace Quor36 {

// Consists of the C handle, a private attachment to its Extern_proxy, and the Proxy_information
// whose link, unlink and sync notifications it overrides.
class Extern_proxy_information : public Extern_handle,
                                 private Extern_attachment<Extern_proxy>,
                                 public Proxy_information {
public:
    static constexpr Extern_kind kind = Extern_kind::proxy_information;

    // Any of the three C functions may be null, in which case the matching notification is
    // dropped.
    Extern_proxy_information(Extern_proxy& _proxy, Quor_code _code,
                             on_quor_proxy_information_link_ft* _on_link_,
                             on_quor_proxy_information_unlink_ft* _on_unlink_,
                             on_quor_proxy_information_sync_ft* _on_sync_);

    // Each override hands handle() to its C function as the first argument, so the C side knows
    // which object is reporting.
    void on_link(Msg_num _msg_num, Error _err, double _time_) override;
    void on_unlink(Error _err) override;
    void on_sync(Sync_model _sync_model, double _elapsed, double _limit, const void* _buffer_,
                 Pksize _size) override;

private:
    // These pointers are const: they are set once by the constructor and never reassigned.
    on_quor_proxy_information_link_ft* const on_link_;
    on_quor_proxy_information_unlink_ft* const on_unlink_;
    on_quor_proxy_information_sync_ft* const on_sync_;
};

}  // namespace Quor36
