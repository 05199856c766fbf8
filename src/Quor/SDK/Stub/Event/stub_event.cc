/*
 * Public event stub passing calls on to a _Stub_event, which books proxy links and sends each
 * notification to every linked proxy, returning QUOR_ERR_BUSY_LOCALHOST_ when any proxy's send
 * queue was full.
 */
#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_event.hh>

#include "_stub_event.hh"

namespace Quor36 {

Stub_event::Stub_event(Msg_code _code)
    : _mp(new_registered<_Stub_event>(_op, _code, c_integrated_interface, this)) {}

Stub_event::Stub_event(Msg_code _code, const Stub& _stub_object)
    : Stub(_stub_object), _mp(new_registered<_Stub_event>(_op, _code, c_each_interface, this)) {}

Stub_event::~Stub_event() {
    if (delete_registered(_mp, _op)) _op = nullptr;  // the given stub's own handle deletes it
}

Error Stub_event::notify(const void* _buffer_, Pksize _size) {
    return _mp->notify(_buffer_, _size);
}

// A notification without payload: each linked proxy gets a header only.
Error Stub_event::notify() {
    return _mp->notify(nullptr, 0);
}

void Stub_event::unlink(Address _proxy_addr) {
    _mp->unlink(_proxy_addr);
}

void Stub_event::unlink_all_proxy() {
    _mp->unlink_all_proxy();
}

Error Stub_event::on_link(Address, double, double) {
    return QUOR_ERR_NONE_;
}

// Runs without the registry hold, after g_last_error is set to the error that ended the link.
void Stub_event::on_unlink(Address, Error) {}

}  // namespace Quor36
