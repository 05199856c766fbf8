/*
 * Exposes a Stub_datagram to C. Alloc attaches it to an existing stub handle without any
 * callbacks, and the two C entry points send data through call_on: broadcast with no target, or
 * cast to one Quor_ip.
 */
#include "extern_quor_stub_datagram.hh"

namespace Quor36 {

// Stub is a virtual base, so it is named here with the same endpoint.
Extern_stub_datagram::Extern_stub_datagram(Extern_stub& _stub, Quor_code _code)
    : Stub(_stub), Extern_handle(kind), Extern_attachment(_stub), Stub_datagram(_code, _stub) {}

}  // namespace Quor36

extern "C" {

using namespace Quor36;

Quor_inst* quor_stub_datagram_alloc(Quor_code _code, Quor_inst* _object) noexcept {
    return alloc_interface<Extern_stub_datagram, Extern_stub>(_object, _code);
}

void quor_stub_datagram_free(Quor_inst* _object_) noexcept {
    free_interface<Extern_stub_datagram>(_object_);
}

Quor_error quor_stub_datagram_broadcast(Quor_inst* _object_, const void* _data_, Quor_pksize _size) noexcept {
    return call_on<Extern_stub_datagram>(
        _object_, QUOR_ERR_NULL_RETURN_OBJECT_,
        [&](Extern_stub_datagram& _datagram) { return _datagram.broadcast(_data_, _size); });
}

// _ip goes to cast unconverted, unlike the Quor_addr values that other adapters pass through
// to_address.
Quor_error quor_stub_datagram_cast(Quor_inst* _object_, Quor_ip _ip, const void* _data_,
                                   Quor_pksize _size) noexcept {
    return call_on<Extern_stub_datagram>(
        _object_, QUOR_ERR_NULL_RETURN_OBJECT_,
        [&](Extern_stub_datagram& _datagram) { return _datagram.cast(_ip, _data_, _size); });
}

}  // extern "C"
