// The C interface's proxy-side datagram: a Proxy_datagram on a given proxy endpoint.
#pragma once

#include <Quor36/Quor.h>
#include <Quor36/quor_datagram.hh>

#include "extern_quor.hh"
#include "extern_quor_proxy.hh"

namespace Quor36 {

// Toward C its only link beyond build and free is on_datagram, which brings datagrams in.
class Extern_proxy_datagram : public Extern_handle,
                              private Extern_attachment<Extern_proxy>,
                              public Proxy_datagram {
public:
    // extern_cast matches this against the tag, so a handle of any other kind is refused.
    static constexpr Extern_kind kind = Extern_kind::proxy_datagram;

    Extern_proxy_datagram(Extern_proxy& _proxy, Quor_code _code,
                          on_quor_proxy_datagram_cast_ft* _on_datagram_);

    void on_datagram(Address _stub_addr, const void* _buf_, Pksize _size, double _elapsed) override;

private:
    // Fixed at construction; null means arriving datagrams are ignored.
    on_quor_proxy_datagram_cast_ft* const on_datagram_;
};

}  // namespace Quor36
