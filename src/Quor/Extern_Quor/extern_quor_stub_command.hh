// The C interface's stub-side command: a Stub_command on a given stub endpoint.
#pragma once

#include <Quor36/Quor.h>
#include <Quor36/quor_command.hh>

#include "extern_quor.hh"
#include "extern_quor_stub.hh"

namespace Quor36 {

// C adapter for Stub_command. It combines a C handle, a private attachment to its Extern_stub, and
// overrides that forward to three C functions.
class Extern_stub_command : public Extern_handle,
                            private Extern_attachment<Extern_stub>,
                            public Stub_command {
public:
    static constexpr Extern_kind kind = Extern_kind::stub_command;

    // Each C function may be null. on_link then accepts the link, and the other two drop their
    // notice.
    Extern_stub_command(Extern_stub& _stub, Quor_code _code, on_quor_stub_command_sync_ft* _on_command_sync_,
                        on_quor_stub_command_link_ft* _on_command_link_,
                        on_quor_stub_command_unlink_ft* _on_command_unlink_);

    // The proxy address and sync model reach C converted, while the buffer and size go through
    // unchanged.
    void on_sync(Address _proxy_addr, Sync_model _sync_model, double _elapsed, double _limit,
                 const void* _buffer_, Pksize _size) override;
    // Without a C function: the link is accepted.
    Error on_link(Address _proxy_addr, double _elapsed, double _limit) override;
    void on_unlink(Address _proxy_addr, Error _err) override;

private:
    // All three pointers are const and are fixed by the constructor.
    on_quor_stub_command_sync_ft* const on_command_sync_;
    on_quor_stub_command_link_ft* const on_command_link_;
    on_quor_stub_command_unlink_ft* const on_command_unlink_;
};

}  // namespace Quor36
