// The C interface's stub-side information: a Stub_information on a given stub endpoint.
#pragma once

#include <Quor36/Quor.h>
#include <Quor36/quor_information.hh>

#include "extern_quor.hh"
#include "extern_quor_stub.hh"

namespace Quor36 {

class Extern_stub_information : public Extern_handle,
                                private Extern_attachment<Extern_stub>,
                                public Stub_information {
public:
    static constexpr Extern_kind kind = Extern_kind::stub_information;

    Extern_stub_information(Extern_stub& _stub, Quor_code _code,
                            on_quor_stub_information_link_ft* _on_information_link_,
                            on_quor_stub_information_unlink_ft* _on_information_unlink_);

    // Without a C function: the link is accepted.
    Error on_link(Address _proxy_addr, bool _reliability, double _elapsed, double _limit) override;
    void on_unlink(Address _proxy_addr, Error _err) override;

private:
    on_quor_stub_information_link_ft* const on_information_link_;
    on_quor_stub_information_unlink_ft* const on_information_unlink_;
};

}  // namespace Quor36
