/*
 * Adapts a Stub_information to the C interface. The constructor stores two optional C callbacks.
 * The overridden on_link and on_unlink pass the library's link events to those callbacks, together
 * with this object's handle and the proxy address in C form. Each extern "C" function reaches the
 * object through call_on, converting C values (addresses, sync model) to library values first. The
 * allocating function creates the object on the stub endpoint passed in, and the matching free
 * function gives it back.
 */
#include "extern_quor_stub_information.hh"

namespace Quor36 {

// One stub endpoint both builds the Stub part and is recorded by the attachment, so the
// information and its C handle refer to the same endpoint.
Extern_stub_information::Extern_stub_information(Extern_stub& _stub, Quor_code _code,
                                                 on_quor_stub_information_link_ft* _on_information_link_,
                                                 on_quor_stub_information_unlink_ft* _on_information_unlink_)
    : Stub(_stub),
      Extern_handle(kind),
      Extern_attachment(_stub),
      Stub_information(_code, _stub),
      on_information_link_(_on_information_link_),
      on_information_unlink_(_on_information_unlink_) {}

Error Extern_stub_information::on_link(Address _proxy_addr, bool _reliability, double _elapsed,
                                       double _limit) {
    // With no C link function, every proxy's link is accepted by answering QUOR_ERR_NONE_.
    if (on_information_link_ == nullptr) return QUOR_ERR_NONE_;
    // Otherwise the C function decides: the error code it returns becomes the answer to the link.
    // The reliability flag, elapsed time and limit pass through unchanged.
    return on_information_link_(handle(), to_quor_addr(_proxy_addr), _reliability, _elapsed, _limit);
}

void Extern_stub_information::on_unlink(Address _proxy_addr, Error _err) {
    // A missing unlink function just drops the notice, since an unlink has nothing to answer.
    if (on_information_unlink_ != nullptr) on_information_unlink_(handle(), to_quor_addr(_proxy_addr), _err);
}

}  // namespace Quor36

extern "C" {

using namespace Quor36;

// _object names the stub endpoint the new information attaches to. Either callback may be null
// (see on_link and on_unlink).
Quor_inst* quor_stub_information_alloc(Quor_code _code, Quor_inst* _object,
                                       on_quor_stub_information_link_ft* _on_information_link_,
                                       on_quor_stub_information_unlink_ft* _on_information_unlink_) noexcept {
    return alloc_interface<Extern_stub_information, Extern_stub>(_object, _code, _on_information_link_,
                                                                 _on_information_unlink_);
}

void quor_stub_information_free(Quor_inst* _object_) noexcept {
    free_interface<Extern_stub_information>(_object_);
}

void quor_stub_information_unlink(Quor_inst* _object_, Quor_addr _proxy_addr) noexcept {
    call_on<Extern_stub_information>(_object_, [&](Extern_stub_information& _information) {
        _information.unlink(to_address(_proxy_addr));
    });
}

void quor_stub_information_unlink_all_proxy(Quor_inst* _object_) noexcept {
    call_on<Extern_stub_information>(
        _object_, [](Extern_stub_information& _information) { _information.unlink_all_proxy(); });
}

void quor_stub_information_set_sync_model(Quor_inst* _object_, Quor_sync_model _sync_model,
                                          double _interval) noexcept {
    Sync_model model;
    // An unknown C sync model returns before the object is looked up, so no invalid value ever
    // reaches set_sync_model.
    if (!to_sync_model(_sync_model, &model)) return;
    call_on<Extern_stub_information>(_object_, [&](Extern_stub_information& _information) {
        _information.set_sync_model(model, _interval);
    });
}

// Null is the fallback result given to call_on; otherwise the pointer comes straight from get.
void* quor_stub_information_get(Quor_inst* _object_, Quor_pksize _size) noexcept {
    return call_on<Extern_stub_information>(
        _object_, static_cast<void*>(nullptr),
        [&](Extern_stub_information& _information) { return _information.get(_size); });
}

void quor_stub_information_cancel(Quor_inst* _object_) noexcept {
    call_on<Extern_stub_information>(_object_,
                                     [](Extern_stub_information& _information) { _information.cancel(); });
}

// QUOR_ERR_NULL_RETURN_OBJECT_ is the fallback given to call_on; otherwise the library's own error
// code is returned.
Quor_error quor_stub_information_post(Quor_inst* _object_, Quor_pksize _size) noexcept {
    return call_on<Extern_stub_information>(
        _object_, QUOR_ERR_NULL_RETURN_OBJECT_,
        [&](Extern_stub_information& _information) { return _information.post(_size); });
}

Quor_error quor_stub_information_write(Quor_inst* _object_, const void* _data_, Quor_pksize _size) noexcept {
    return call_on<Extern_stub_information>(
        _object_, QUOR_ERR_NULL_RETURN_OBJECT_,
        [&](Extern_stub_information& _information) { return _information.write(_data_, _size); });
}

// The holder returned here carries its own references on the entries it shows
// (History_keeper::see). An empty Letter_case_ is the fallback.
Quor_letter_case_ quor_stub_information_see_history(Quor_inst* _object_, size_t _size) noexcept {
    return call_on<Extern_stub_information>(
        _object_, Letter_case_{},
        [&](Extern_stub_information& _information) { return _information.see_history(_size); });
}

void quor_stub_information_set_history_size(Quor_inst* _object_, size_t _history_size) noexcept {
    call_on<Extern_stub_information>(_object_, [&](Extern_stub_information& _information) {
        _information.set_history_size(_history_size);
    });
}

// _size_ goes to read as a pointer, so read can both use and update the caller's size.
Quor_error quor_stub_information_read(Quor_inst* _object_, void* _data_, Quor_pksize* _size_) noexcept {
    return call_on<Extern_stub_information>(
        _object_, QUOR_ERR_NULL_RETURN_OBJECT_,
        [&](Extern_stub_information& _information) { return _information.read(_data_, _size_); });
}

}  // extern "C"
