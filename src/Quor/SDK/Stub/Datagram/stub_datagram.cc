/*
 * Public datagram stub: casts are passed on to a _Stub_datagram registered under this code, which
 * sends one UDP datagram from the stub's port to the same port of the destination host.
 */
#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_datagram.hh>

#include "_stub_datagram.hh"

namespace Quor36 {

Stub_datagram::Stub_datagram(Msg_code _code)
    : _mp(new_registered<_Stub_datagram>(_op, _code, c_integrated_interface, this)) {}

Stub_datagram::Stub_datagram(Msg_code _code, const Stub& _stub_object)
    : Stub(_stub_object), _mp(new_registered<_Stub_datagram>(_op, _code, c_each_interface, this)) {}

Stub_datagram::~Stub_datagram() {
    if (delete_registered(_mp, _op)) _op = nullptr;  // the given stub's own handle deletes it
}

Error Stub_datagram::cast(IP _ip, const void* _datagram_data_, Pksize _datagram_size) {
    return _mp->cast(_ip, _datagram_data_, _datagram_size);
}

// Takes the same path as cast, addressed to QUOR_BROADCAST_IP_, so the size limit and error
// results are those of cast.
Error Stub_datagram::broadcast(const void* _data_, Pksize _size) {
    return _mp->cast(QUOR_BROADCAST_IP_, _data_, _size);
}

}  // namespace Quor36
