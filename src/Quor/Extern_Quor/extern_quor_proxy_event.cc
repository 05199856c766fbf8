/*
 * Implements the proxy-side event adapter, which links to its peer and then hands each event it
 * receives to a C function. Linking is done either by delegate_link, answered later through
 * on_link, or by async_link plus one await_link_return on its promise; on_unlink reports the end
 * of the link. The adapter holds its Extern_proxy through Extern_attachment. Each C function below
 * reaches it only through the handle checks of call_on or await_on.
 */
#include "extern_quor_proxy_event.hh"

namespace Quor36 {

Extern_proxy_event::Extern_proxy_event(Extern_proxy& _proxy, Quor_code _code,
                                       on_quor_proxy_event_link_ft* _on_link_,
                                       on_quor_proxy_event_unlink_ft* _on_unlink_,
                                       on_quor_proxy_event_ft* _on_event_)
    : Proxy(_proxy),
      Extern_handle(kind),
      Extern_attachment(_proxy),
      Proxy_event(_code, _proxy),
      on_link_(_on_link_),
      on_unlink_(_on_unlink_),
      on_event_(_on_event_) {}

// The link's number is widened by to_seq, so number 7 reaches C as seq 7.
void Extern_proxy_event::on_link(Msg_num _msg_num, Error _err, double _time_) {
    if (on_link_ != nullptr) on_link_(handle(), to_seq(_msg_num), _err, _time_);
}

void Extern_proxy_event::on_unlink(Error _err) {
    if (on_unlink_ != nullptr) on_unlink_(handle(), _err);
}

// The data pointer and size go to C unchanged; without a C function the event is dropped.
void Extern_proxy_event::on_event(const void* _event_data_, Pksize _event_size, double _elapsed) {
    if (on_event_ != nullptr) on_event_(handle(), _event_data_, _event_size, _elapsed);
}

}  // namespace Quor36

extern "C" {

using namespace Quor36;

// Null unless _object_ is a live proxy handle or when construction throws; any of the three C
// functions may be null.
Quor_inst* quor_proxy_event_alloc(Quor_code _code, Quor_inst* _object_,
                                  on_quor_proxy_event_link_ft* _on_link_,
                                  on_quor_proxy_event_unlink_ft* _on_unlink_,
                                  on_quor_proxy_event_ft* _on_event_) noexcept {
    return alloc_interface<Extern_proxy_event, Extern_proxy>(_object_, _code, _on_link_, _on_unlink_,
                                                             _on_event_);
}

void quor_proxy_event_free(Quor_inst* _object_) noexcept {
    free_interface<Extern_proxy_event>(_object_);
}

// false means either a refused handle or an event that is not linked.
bool quor_proxy_event_is_linked(Quor_inst* _object_) noexcept {
    return call_on<Extern_proxy_event>(_object_, false,
                                       [](Extern_proxy_event& _event) { return _event.is_linked(); });
}

// The number goes straight into the caller's Quor_msg_num without widening, and a refused handle
// leaves it untouched.
Quor_error quor_proxy_event_delegate_link(Quor_inst* _object_, Quor_msg_num* _msg_num_,
                                          double _limit) noexcept {
    return call_on<Extern_proxy_event>(
        _object_, QUOR_ERR_NULL_RETURN_OBJECT_,
        [&](Extern_proxy_event& _event) { return _event.delegate_link(_msg_num_, _limit); });
}

// A refused handle or a throw gives an empty Promise_{}.
Quor_promise_ quor_proxy_event_async_link(Quor_inst* _object_, double _limit) noexcept {
    return call_on<Extern_proxy_event>(_object_, Promise_{},
                                       [&](Extern_proxy_event& _event) { return _event.async_link(_limit); });
}

// The promise is consumed here whether or not the handle is accepted, so each one is awaited once
// only.
Quor_error quor_proxy_event_await_link_return(Quor_inst* _object_, Quor_promise_ _promise_,
                                              double* _time_) noexcept {
    return await_on<Extern_proxy_event>(_object_, _promise_, [&](Extern_proxy_event& _event) {
        return _event.await_link_return(_promise_, _time_);
    });
}

// Neither a refused handle nor a failed unlink is reported.
void quor_proxy_event_unlink(Quor_inst* _object_) noexcept {
    call_on<Extern_proxy_event>(_object_, [](Extern_proxy_event& _event) { _event.unlink(); });
}

}  // extern "C"
