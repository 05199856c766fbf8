/*
 * Serves a Stub_command to C. Alloc attaches it to an existing stub handle, and the C entry points
 * call the matching Stub_command member, most of them for one proxy address converted with
 * to_address. The three overrides pass sync, link and unlink notices for a given proxy to the
 * matching C functions, with the address converted by to_quor_addr. on_link differs from the
 * others because its result goes back to Stub_command.
 */
#include "extern_quor_stub_command.hh"

namespace Quor36 {

// Stub is a virtual base, so the most-derived class initialises it with the same endpoint as the
// attachment and Stub_command.
Extern_stub_command::Extern_stub_command(Extern_stub& _stub, Quor_code _code,
                                         on_quor_stub_command_sync_ft* _on_command_sync_,
                                         on_quor_stub_command_link_ft* _on_command_link_,
                                         on_quor_stub_command_unlink_ft* _on_command_unlink_)
    : Stub(_stub),
      Extern_handle(kind),
      Extern_attachment(_stub),
      Stub_command(_code, _stub),
      on_command_sync_(_on_command_sync_),
      on_command_link_(_on_command_link_),
      on_command_unlink_(_on_command_unlink_) {}

// A null C function drops the sync. Otherwise the model is converted by to_quor_sync_model and the
// buffer is passed as it is.
void Extern_stub_command::on_sync(Address _proxy_addr, Sync_model _sync_model, double _elapsed, double _limit,
                                  const void* _buffer_, Pksize _size) {
    if (on_command_sync_ != nullptr)
        on_command_sync_(handle(), to_quor_addr(_proxy_addr), to_quor_sync_model(_sync_model), _elapsed,
                         _limit, _buffer_, _size);
}

// When a C function is set, the error it returns is what on_link returns to Stub_command, so the C
// side decides each link.
Error Extern_stub_command::on_link(Address _proxy_addr, double _elapsed, double _limit) {
    if (on_command_link_ == nullptr) return QUOR_ERR_NONE_;
    return on_command_link_(handle(), to_quor_addr(_proxy_addr), _elapsed, _limit);
}

// A null C function drops the notice. The C call is the last step.
void Extern_stub_command::on_unlink(Address _proxy_addr, Error _err) {
    if (on_command_unlink_ != nullptr) on_command_unlink_(handle(), to_quor_addr(_proxy_addr), _err);
}

}  // namespace Quor36

extern "C" {

using namespace Quor36;

Quor_inst* quor_stub_command_alloc(Quor_code _code, Quor_inst* _object,
                                   on_quor_stub_command_sync_ft* _on_command_sync_,
                                   on_quor_stub_command_link_ft* _on_command_link_,
                                   on_quor_stub_command_unlink_ft* _on_command_unlink_) noexcept {
    return alloc_interface<Extern_stub_command, Extern_stub>(_object, _code, _on_command_sync_,
                                                             _on_command_link_, _on_command_unlink_);
}

void quor_stub_command_free(Quor_inst* _object_) noexcept {
    free_interface<Extern_stub_command>(_object_);
}

// Acts only on the proxy at this address. quor_stub_command_unlink_all_proxy covers every proxy.
void quor_stub_command_unlink(Quor_inst* _object_, Quor_addr _proxy_addr) noexcept {
    call_on<Extern_stub_command>(
        _object_, [&](Extern_stub_command& _command) { _command.unlink(to_address(_proxy_addr)); });
}

void quor_stub_command_unlink_all_proxy(Quor_inst* _object_) noexcept {
    call_on<Extern_stub_command>(_object_,
                                 [](Extern_stub_command& _command) { _command.unlink_all_proxy(); });
}

void quor_stub_command_set_sync(Quor_inst* _object_, bool _use_on_sync) noexcept {
    call_on<Extern_stub_command>(_object_,
                                 [&](Extern_stub_command& _command) { _command.set_sync(_use_on_sync); });
}

// History is looked up per proxy address, and Letter_case_{} is the fallback.
Quor_letter_case_ quor_stub_command_see_history(Quor_inst* _object_, Quor_addr _proxy_addr,
                                                size_t _size) noexcept {
    return call_on<Extern_stub_command>(_object_, Letter_case_{}, [&](Extern_stub_command& _command) {
        return _command.see_history(to_address(_proxy_addr), _size);
    });
}

void quor_stub_command_set_history_size(Quor_inst* _object_, size_t _history_size) noexcept {
    call_on<Extern_stub_command>(
        _object_, [&](Extern_stub_command& _command) { _command.set_history_size(_history_size); });
}

// read is given the proxy address, the caller's buffer and the size pointer.
Quor_error quor_stub_command_read(Quor_inst* _object_, Quor_addr _proxy_addr, void* _data_,
                                  Quor_pksize* _size_) noexcept {
    return call_on<Extern_stub_command>(_object_, QUOR_ERR_NULL_RETURN_OBJECT_,
                                        [&](Extern_stub_command& _command) {
                                            return _command.read(to_address(_proxy_addr), _data_, _size_);
                                        });
}

}  // extern "C"
