// The C interface's proxy-side command: a Proxy_command on a given proxy endpoint.
#pragma once

#include <Quor36/Quor.h>
#include <Quor36/quor_command.hh>

#include "extern_quor.hh"
#include "extern_quor_proxy.hh"

namespace Quor36 {

// Each C function for commands reaches this class only through extern_cast, which compares kind
// with the handle's tag.
class Extern_proxy_command : public Extern_handle,
                             private Extern_attachment<Extern_proxy>,
                             public Proxy_command {
public:
    // A handle of any other kind, such as the proxy itself or an event, is refused by every
    // quor_proxy_command_ function.
    static constexpr Extern_kind kind = Extern_kind::proxy_command;

    Extern_proxy_command(Extern_proxy& _proxy, Quor_code _code, on_quor_proxy_command_link_ft* _on_link_,
                         on_quor_proxy_command_unlink_ft* _on_unlink_);

    // Both overrides forward to the C functions below and skip a null one.
    void on_link(Msg_num _msg_num, Error _err, double _time_) override;
    void on_unlink(Error _err) override;

private:
    // Fixed at construction; null means the notification is dropped.
    on_quor_proxy_command_link_ft* const on_link_;
    on_quor_proxy_command_unlink_ft* const on_unlink_;
};

}  // namespace Quor36
