/*
 * Builds and removes the public Stub_signal handle, each registering or deleting its _Stub_signal
 * under the code; both default handlers do nothing.
 */
#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_signal.hh>

#include "_stub_signal.hh"

namespace Quor36 {

Stub_signal::Stub_signal(Msg_code _code)
    : _mp(new_registered<_Stub_signal>(_op, _code, c_integrated_interface, this, nullptr)) {}

// Shares the given stub's endpoint and accepts each interface.
Stub_signal::Stub_signal(Msg_code _code, const Stub& _stub_object, on_signal_sync_t* _on_signal_sync_)
    : Stub(_stub_object),
      _mp(new_registered<_Stub_signal>(_op, _code, c_each_interface, this, _on_signal_sync_)) {}

Stub_signal::~Stub_signal() {
    if (delete_registered(_mp, _op)) _op = nullptr;  // the given stub's own handle deletes it
}

void Stub_signal::on_signal(Address, const void*, Pksize, double) {}

void Stub_signal::on_signal_cancel(Address, Error) {}

}  // namespace Quor36
