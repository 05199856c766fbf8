/*
 * Puts a Stub_event behind C functions. Alloc attaches it to an existing stub handle, and the C
 * entry points unlink one proxy or all of them and notify with or without data. The link and
 * unlink notices for each proxy go to the C functions given at construction.
 */
#include "extern_quor_stub_event.hh"

namespace Quor36 {

// Stub is a virtual base, so it is initialised here with the same endpoint as the attachment and
// Stub_event.
Extern_stub_event::Extern_stub_event(Extern_stub& _stub, Quor_code _code,
                                     on_quor_stub_event_link_ft* _on_event_link_,
                                     on_quor_stub_event_unlink_ft* _on_event_unlink_)
    : Stub(_stub),
      Extern_handle(kind),
      Extern_attachment(_stub),
      Stub_event(_code, _stub),
      on_event_link_(_on_event_link_),
      on_event_unlink_(_on_event_unlink_) {}

// With no C function, QUOR_ERR_NONE_ is returned and the link stands. Otherwise the C function's
// error is the result.
Error Extern_stub_event::on_link(Address _proxy_addr, double _elapsed, double _limit) {
    if (on_event_link_ == nullptr) return QUOR_ERR_NONE_;
    return on_event_link_(handle(), to_quor_addr(_proxy_addr), _elapsed, _limit);
}

// A null C function drops the notice. The C call is the last step, so nothing of this object is
// used after it.
void Extern_stub_event::on_unlink(Address _proxy_addr, Error _err) {
    if (on_event_unlink_ != nullptr) on_event_unlink_(handle(), to_quor_addr(_proxy_addr), _err);
}

}  // namespace Quor36

extern "C" {

using namespace Quor36;

Quor_inst* quor_stub_event_alloc(Quor_code _code, Quor_inst* _object,
                                 on_quor_stub_event_link_ft* _on_event_link_,
                                 on_quor_stub_event_unlink_ft* _on_event_unlink_) noexcept {
    return alloc_interface<Extern_stub_event, Extern_stub>(_object, _code, _on_event_link_,
                                                           _on_event_unlink_);
}

void quor_stub_event_free(Quor_inst* _object_) noexcept {
    free_interface<Extern_stub_event>(_object_);
}

void quor_stub_event_unlink(Quor_inst* _object_, Quor_addr _proxy_addr) noexcept {
    call_on<Extern_stub_event>(_object_,
                               [&](Extern_stub_event& _event) { _event.unlink(to_address(_proxy_addr)); });
}

void quor_stub_event_unlink_all_proxy(Quor_inst* _object_) noexcept {
    call_on<Extern_stub_event>(_object_, [](Extern_stub_event& _event) { _event.unlink_all_proxy(); });
}

// The buffer and size go to notify as given. The nodata variant below calls notify with no
// arguments.
Quor_error quor_stub_event_notify(Quor_inst* _object_, const void* _buffer_, Quor_pksize _size) noexcept {
    return call_on<Extern_stub_event>(_object_, QUOR_ERR_NULL_RETURN_OBJECT_, [&](Extern_stub_event& _event) {
        return _event.notify(_buffer_, _size);
    });
}

Quor_error quor_stub_event_notify_nodata(Quor_inst* _object_) noexcept {
    return call_on<Extern_stub_event>(_object_, QUOR_ERR_NULL_RETURN_OBJECT_,
                                      [](Extern_stub_event& _event) { return _event.notify(); });
}

}  // extern "C"
