/*
 * Adapts a Stub_signal to the C interface. Received signals and cancellations are passed to
 * optional C callbacks, with this object's handle and the sender's address converted to C form; a
 * null callback drops the event. The two extern "C" functions create the object on a given stub
 * endpoint and free it.
 */
#include "extern_quor_stub_signal.hh"

namespace Quor36 {

// Stub_signal is given null as its third argument; the C side supplies only the two callbacks.
Extern_stub_signal::Extern_stub_signal(Extern_stub& _stub, Quor_code _code,
                                       on_quor_stub_signal_ft* _on_signal_,
                                       on_quor_stub_signal_cancel_ft* _on_signal_cancel_)
    : Stub(_stub),
      Extern_handle(kind),
      Extern_attachment(_stub),
      Stub_signal(_code, _stub, nullptr),
      on_signal_(_on_signal_),
      on_signal_cancel_(_on_signal_cancel_) {}

void Extern_stub_signal::on_signal(Address _proxy_addr, const void* _buf_, Pksize _buf_size,
                                   double _elapsed) {
    if (on_signal_ != nullptr) on_signal_(handle(), to_quor_addr(_proxy_addr), _buf_, _buf_size, _elapsed);
}

void Extern_stub_signal::on_signal_cancel(Address _proxy_addr, Error _error) {
    if (on_signal_cancel_ != nullptr) on_signal_cancel_(handle(), to_quor_addr(_proxy_addr), _error);
}

}  // namespace Quor36

extern "C" {

using namespace Quor36;

Quor_inst* quor_stub_signal_alloc(Quor_code _code, Quor_inst* _object, on_quor_stub_signal_ft* _on_signal_,
                                  on_quor_stub_signal_cancel_ft* _on_signal_cancel_) noexcept {
    return alloc_interface<Extern_stub_signal, Extern_stub>(_object, _code, _on_signal_, _on_signal_cancel_);
}

void quor_stub_signal_free(Quor_inst* _object_) noexcept {
    free_interface<Extern_stub_signal>(_object_);
}

}  // extern "C"
