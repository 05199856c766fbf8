/*
 * Implements the proxy-side datagram adapter, an interface on an Extern_proxy kept alive through
 * Extern_attachment. Its single notification hands each datagram to a C function, together with
 * the sender's stub address. From C it can only be built and freed.
 */
#include "extern_quor_proxy_datagram.hh"

namespace Quor36 {

Extern_proxy_datagram::Extern_proxy_datagram(Extern_proxy& _proxy, Quor_code _code,
                                             on_quor_proxy_datagram_cast_ft* _on_datagram_)
    : Proxy(_proxy),
      Extern_handle(kind),
      Extern_attachment(_proxy),
      Proxy_datagram(_code, _proxy),
      on_datagram_(_on_datagram_) {}

// The callback may free this handle: nothing of the adapter is touched after it.
void Extern_proxy_datagram::on_datagram(Address _stub_addr, const void* _buf_, Pksize _size,
                                        double _elapsed) {
    // The Address becomes a Quor_addr by value, so C receives ip, port and id as a plain struct. A
    // null C function drops the datagram.
    if (on_datagram_ != nullptr) on_datagram_(handle(), to_quor_addr(_stub_addr), _buf_, _size, _elapsed);
}

}  // namespace Quor36

extern "C" {

using namespace Quor36;

// Null unless _object_ is a live proxy handle or when construction throws; the proxy gains a
// holder on success.
Quor_inst* quor_proxy_datagram_alloc(Quor_code _code, Quor_inst* _object_,
                                     on_quor_proxy_datagram_cast_ft* _on_datagram_) noexcept {
    return alloc_interface<Extern_proxy_datagram, Extern_proxy>(_object_, _code, _on_datagram_);
}

void quor_proxy_datagram_free(Quor_inst* _object_) noexcept {
    free_interface<Extern_proxy_datagram>(_object_);
}

}  // extern "C"
