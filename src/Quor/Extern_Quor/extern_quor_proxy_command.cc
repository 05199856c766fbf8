/*
 * Implements the proxy-side command adapter and its C functions. A command links to its peer
 * either by delegate_link, whose outcome later comes through on_link, or by async_link followed by
 * one await_link_return on the promise; the end of a link is reported through on_unlink. get hands
 * out a pointer for a size and post takes a size, write takes the data itself, and read,
 * see_history and set_history_size give access to received data and its history. Every call passes
 * the handle check of call_on or await_on first, and freeing stops the proxy endpoint before the
 * adapter is deleted.
 */
#include "extern_quor_proxy_command.hh"

namespace Quor36 {

Extern_proxy_command::Extern_proxy_command(Extern_proxy& _proxy, Quor_code _code,
                                           on_quor_proxy_command_link_ft* _on_link_,
                                           on_quor_proxy_command_unlink_ft* _on_unlink_)
    : Proxy(_proxy),
      Extern_handle(kind),
      Extern_attachment(_proxy),
      Proxy_command(_code, _proxy),
      on_link_(_on_link_),
      on_unlink_(_on_unlink_) {}

// The link's 16-bit number is widened by to_seq, so a link that took number 300 is reported to C
// as seq 300.
void Extern_proxy_command::on_link(Msg_num _msg_num, Error _err, double _time_) {
    if (on_link_ != nullptr) on_link_(handle(), to_seq(_msg_num), _err, _time_);
}

void Extern_proxy_command::on_unlink(Error _err) {
    if (on_unlink_ != nullptr) on_unlink_(handle(), _err);
}

}  // namespace Quor36

extern "C" {

using namespace Quor36;

Quor_inst* quor_proxy_command_alloc(Quor_code _code, Quor_inst* _object_,
                                    on_quor_proxy_command_link_ft* _on_link_,
                                    on_quor_proxy_command_unlink_ft* _on_unlink_) noexcept {
    return alloc_interface<Extern_proxy_command, Extern_proxy>(_object_, _code, _on_link_, _on_unlink_);
}

void quor_proxy_command_free(Quor_inst* _object_) noexcept {
    free_interface<Extern_proxy_command>(_object_);
}

// false covers both a refused handle and a command that is not linked.
bool quor_proxy_command_is_linked(Quor_inst* _object_) noexcept {
    return call_on<Extern_proxy_command>(_object_, false,
                                         [](Extern_proxy_command& _command) { return _command.is_linked(); });
}

// Unlike the call adapter's delegate_on path, the number goes straight into the caller's
// Quor_msg_num with no widening, and a refused handle leaves it untouched.
Quor_error quor_proxy_command_delegate_link(Quor_inst* _object_, Quor_msg_num* _msg_num_,
                                            double _limit) noexcept {
    return call_on<Extern_proxy_command>(
        _object_, QUOR_ERR_NULL_RETURN_OBJECT_,
        [&](Extern_proxy_command& _command) { return _command.delegate_link(_msg_num_, _limit); });
}

// A refused handle or a throw gives an empty Promise_{}.
Quor_promise_ quor_proxy_command_async_link(Quor_inst* _object_, double _limit) noexcept {
    return call_on<Extern_proxy_command>(
        _object_, Promise_{}, [&](Extern_proxy_command& _command) { return _command.async_link(_limit); });
}

// The promise is consumed by this call even when the handle is refused, so it is passed here once
// only.
Quor_error quor_proxy_command_await_link_return(Quor_inst* _object_, Quor_promise_ _promise_,
                                                double* _time_) noexcept {
    return await_on<Extern_proxy_command>(_object_, _promise_, [&](Extern_proxy_command& _command) {
        return _command.await_link_return(_promise_, _time_);
    });
}

// Nothing reports a refused handle or a failed unlink.
void quor_proxy_command_unlink(Quor_inst* _object_) noexcept {
    call_on<Extern_proxy_command>(_object_, [](Extern_proxy_command& _command) { _command.unlink(); });
}

// The model is checked before the handle: any value other than QUOR_SYNC_ON_POST_ or
// QUOR_SYNC_ON_TIMER_ makes the whole call do nothing, silently.
void quor_proxy_command_set_sync_model(Quor_inst* _object_, bool _reliability, Quor_sync_model _sync_model,
                                       double _interval) noexcept {
    Sync_model model;
    if (!to_sync_model(_sync_model, &model)) return;
    call_on<Extern_proxy_command>(_object_, [&](Extern_proxy_command& _command) {
        _command.set_sync_model(_reliability, model, _interval);
    });
}

// Null for a refused handle or a throw; otherwise whatever Proxy_command::get returns for _size.
void* quor_proxy_command_get(Quor_inst* _object_, Quor_pksize _size) noexcept {
    return call_on<Extern_proxy_command>(_object_, static_cast<void*>(nullptr),
                                         [&](Extern_proxy_command& _command) { return _command.get(_size); });
}

void quor_proxy_command_cancel(Quor_inst* _object_) noexcept {
    call_on<Extern_proxy_command>(_object_, [](Extern_proxy_command& _command) { _command.cancel(); });
}

// The result is post's own error, or QUOR_ERR_NULL_RETURN_OBJECT_ when the handle is refused.
Quor_error quor_proxy_command_post(Quor_inst* _object_, Quor_pksize _size) noexcept {
    return call_on<Extern_proxy_command>(
        _object_, QUOR_ERR_NULL_RETURN_OBJECT_,
        [&](Extern_proxy_command& _command) { return _command.post(_size); });
}

Quor_error quor_proxy_command_write(Quor_inst* _object_, const void* _data_, Quor_pksize _size) noexcept {
    return call_on<Extern_proxy_command>(
        _object_, QUOR_ERR_NULL_RETURN_OBJECT_,
        [&](Extern_proxy_command& _command) { return _command.write(_data_, _size); });
}

// An empty Letter_case_{} on refusal. A returned holder is read with the quor_history_ functions
// and given back through quor_history_free, which takes it into a History.
Quor_letter_case_ quor_proxy_command_see_history(Quor_inst* _object_, size_t _size) noexcept {
    return call_on<Extern_proxy_command>(_object_, Letter_case_{}, [&](Extern_proxy_command& _command) {
        return _command.see_history(_size);
    });
}

void quor_proxy_command_set_history_size(Quor_inst* _object_, size_t _history_size) noexcept {
    call_on<Extern_proxy_command>(
        _object_, [&](Extern_proxy_command& _command) { _command.set_history_size(_history_size); });
}

// _data_ and _size_ are passed through as given; how they are filled is up to Proxy_command::read.
Quor_error quor_proxy_command_read(Quor_inst* _object_, void* _data_, Quor_pksize* _size_) noexcept {
    return call_on<Extern_proxy_command>(
        _object_, QUOR_ERR_NULL_RETURN_OBJECT_,
        [&](Extern_proxy_command& _command) { return _command.read(_data_, _size_); });
}

}  // extern "C"
