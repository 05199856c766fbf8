/*
 * Lets C code drive a Proxy_information. The C alloc function builds the adapter on an existing
 * proxy handle, and each extern "C" entry point unwraps the handle and calls the matching member.
 * The overridden notifications pass link, unlink and sync events back to whichever C functions
 * were supplied. Every C entry point goes through alloc_interface, free_interface, call_on or
 * await_on, each of which takes the raw Quor_inst pointer. Async link and await link return work
 * as a pair: the promise returned by the first is handed back to the second.
 */
#include "extern_quor_proxy_information.hh"

namespace Quor36 {

// Proxy appears in this list only because it is a virtual base, which the most-derived class must
// initialise. It gets the same endpoint as the attachment and Proxy_information.
Extern_proxy_information::Extern_proxy_information(Extern_proxy& _proxy, Quor_code _code,
                                                   on_quor_proxy_information_link_ft* _on_link_,
                                                   on_quor_proxy_information_unlink_ft* _on_unlink_,
                                                   on_quor_proxy_information_sync_ft* _on_sync_)
    : Proxy(_proxy),
      Extern_handle(kind),
      Extern_attachment(_proxy),
      Proxy_information(_code, _proxy),
      on_link_(_on_link_),
      on_unlink_(_on_unlink_),
      on_sync_(_on_sync_) {}

// A null C function drops the notification. The C call is the last step, so nothing of this object
// is used after it returns.
void Extern_proxy_information::on_link(Msg_num _msg_num, Error _err, double _time_) {
    if (on_link_ != nullptr) on_link_(handle(), to_seq(_msg_num), _err, _time_);
}

void Extern_proxy_information::on_unlink(Error _err) {
    if (on_unlink_ != nullptr) on_unlink_(handle(), _err);
}

// The sync model is converted to its C enumeration, while the buffer pointer, size and both times
// go through unchanged.
void Extern_proxy_information::on_sync(Sync_model _sync_model, double _elapsed, double _limit,
                                       const void* _buffer_, Pksize _size) {
    if (on_sync_ != nullptr)
        on_sync_(handle(), to_quor_sync_model(_sync_model), _elapsed, _limit, _buffer_, _size);
}

}  // namespace Quor36

extern "C" {

using namespace Quor36;

Quor_inst* quor_proxy_information_alloc(Quor_code _code, Quor_inst* _object_,
                                        on_quor_proxy_information_link_ft* _on_link_,
                                        on_quor_proxy_information_unlink_ft* _on_unlink_,
                                        on_quor_proxy_information_sync_ft* _on_sync_) noexcept {
    // _object_ is the owning Extern_proxy handle, and the new adapter is attached to it. Any of
    // the three callbacks may be null, since each override checks for that.
    return alloc_interface<Extern_proxy_information, Extern_proxy>(_object_, _code, _on_link_, _on_unlink_,
                                                                   _on_sync_);
}

void quor_proxy_information_free(Quor_inst* _object_) noexcept {
    free_interface<Extern_proxy_information>(_object_);
}

// false is passed as call_on's fallback result, which is the same value that "not linked" gives.
bool quor_proxy_information_is_linked(Quor_inst* _object_) noexcept {
    return call_on<Extern_proxy_information>(
        _object_, false, [](Extern_proxy_information& _information) { return _information.is_linked(); });
}

// C has no reliability here: a delegated link is made over the proxy's connection anyway.
Quor_error quor_proxy_information_delegate_link(Quor_inst* _object_, Quor_msg_num* _msg_num_,
                                                double _limit) noexcept {
    // _msg_num_ goes to delegate_link as it is. Unlike the signal and callback delegates, it is
    // not routed through delegate_on.
    return call_on<Extern_proxy_information>(_object_, QUOR_ERR_NULL_RETURN_OBJECT_,
                                             [&](Extern_proxy_information& _information) {
                                                 return _information.delegate_link(_msg_num_, true, _limit);
                                             });
}

// Promise_{} is the fallback result. The promise returned here is meant for
// quor_proxy_information_await_link_return.
Quor_promise_ quor_proxy_information_async_link(Quor_inst* _object_, bool _reliability,
                                                double _limit) noexcept {
    return call_on<Extern_proxy_information>(_object_, Promise_{},
                                             [&](Extern_proxy_information& _information) {
                                                 return _information.async_link(_reliability, _limit);
                                             });
}

// await_on is given the promise as well as the object, and the lambda passes _time_ on to
// await_link_return.
Quor_error quor_proxy_information_await_link_return(Quor_inst* _object_, Quor_promise_ _promise_,
                                                    double* _time_) noexcept {
    return await_on<Extern_proxy_information>(_object_, _promise_,
                                              [&](Extern_proxy_information& _information) {
                                                  return _information.await_link_return(_promise_, _time_);
                                              });
}

void quor_proxy_information_unlink(Quor_inst* _object_) noexcept {
    call_on<Extern_proxy_information>(_object_,
                                      [](Extern_proxy_information& _information) { _information.unlink(); });
}

void quor_proxy_information_set_sync(Quor_inst* _object_, bool _use_on_sync) noexcept {
    call_on<Extern_proxy_information>(
        _object_, [&](Extern_proxy_information& _information) { _information.set_sync(_use_on_sync); });
}

// Letter_case_{} is the fallback, and _size is passed unchanged to see_history.
Quor_letter_case_ quor_proxy_information_see_history(Quor_inst* _object_, size_t _size) noexcept {
    return call_on<Extern_proxy_information>(
        _object_, Letter_case_{},
        [&](Extern_proxy_information& _information) { return _information.see_history(_size); });
}

void quor_proxy_information_set_history_size(Quor_inst* _object_, size_t _history_size) noexcept {
    call_on<Extern_proxy_information>(_object_, [&](Extern_proxy_information& _information) {
        _information.set_history_size(_history_size);
    });
}

// read receives the caller's buffer together with the size pointer, not a size value.
Quor_error quor_proxy_information_read(Quor_inst* _object_, void* _data_, Quor_pksize* _size_) noexcept {
    return call_on<Extern_proxy_information>(
        _object_, QUOR_ERR_NULL_RETURN_OBJECT_,
        [&](Extern_proxy_information& _information) { return _information.read(_data_, _size_); });
}

}  // extern "C"
