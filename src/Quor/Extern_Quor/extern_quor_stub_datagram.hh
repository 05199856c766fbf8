// The C interface's stub-side datagram: a Stub_datagram on a given stub endpoint. It has no
// notification to forward.
#pragma once

#include <Quor36/Quor.h>
#include <Quor36/quor_datagram.hh>

#include "extern_quor.hh"
#include "extern_quor_stub.hh"

namespace Quor36 {

class Extern_stub_datagram : public Extern_handle,
                             private Extern_attachment<Extern_stub>,
                             public Stub_datagram {
public:
    static constexpr Extern_kind kind = Extern_kind::stub_datagram;

    Extern_stub_datagram(Extern_stub& _stub, Quor_code _code);
};

}  // namespace Quor36
