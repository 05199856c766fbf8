/*
 * Puts a Proxy_signalback behind C functions. Alloc attaches it to an existing proxy handle, and
 * each signalback or cancel that reaches it is passed to the matching C function together with
 * this adapter's handle. Apart from alloc and free, this file offers no C call.
 */
#include "extern_quor_proxy_signalback.hh"

namespace Quor36 {

// Proxy is a virtual base and must be initialised here. The third Proxy_signalback argument is
// left null.
Extern_proxy_signalback::Extern_proxy_signalback(Extern_proxy& _proxy, Quor_code _code,
                                                 on_quor_proxy_signalback_ft* _on_signalback_,
                                                 on_quor_proxy_signalback_cancel_ft* _on_signalback_cancel_)
    : Proxy(_proxy),
      Extern_handle(kind),
      Extern_attachment(_proxy),
      Proxy_signalback(_code, _proxy, nullptr),
      on_signalback_(_on_signalback_),
      on_signalback_cancel_(_on_signalback_cancel_) {}

// A null C function drops the signalback. The buffer, its size and the elapsed time are passed on
// as received.
void Extern_proxy_signalback::on_signalback(const void* _buf_, Pksize _buf_size, double _elapsed) {
    if (on_signalback_ != nullptr) on_signalback_(handle(), _buf_, _buf_size, _elapsed);
}

void Extern_proxy_signalback::on_signalback_cancel(Error _error) {
    if (on_signalback_cancel_ != nullptr) on_signalback_cancel_(handle(), _error);
}

}  // namespace Quor36

extern "C" {

using namespace Quor36;

Quor_inst* quor_proxy_signalback_alloc(Quor_code _code, Quor_inst* _object,
                                       on_quor_proxy_signalback_ft* _on_signalback_,
                                       on_quor_proxy_signalback_cancel_ft* _on_signalback_cancel_) noexcept {
    return alloc_interface<Extern_proxy_signalback, Extern_proxy>(_object, _code, _on_signalback_,
                                                                  _on_signalback_cancel_);
}

void quor_proxy_signalback_free(Quor_inst* _object_) noexcept {
    free_interface<Extern_proxy_signalback>(_object_);
}

}  // extern "C"
