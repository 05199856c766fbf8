/*
 * Implements the proxy-side call adapter, an interface on an Extern_proxy that it keeps alive
 * through Extern_attachment, and passes replies to a C function. A request goes out delegated,
 * where delegate_on fills a sequence number and the reply later arrives through on_return with
 * that number. It can also go out asynchronously, where async_call hands back a promise that is
 * passed once to await_return. Cancel and free reach the library's Proxy_call only after the same
 * handle check.
 */
#include "extern_quor_proxy_call.hh"

namespace Quor36 {

// The most-derived class names the endpoint for the virtual base too, or it would get a proxy
// of its own.
Extern_proxy_call::Extern_proxy_call(Extern_proxy& _proxy, Quor_code _code,
                                     on_quor_proxy_call_return_ft* _on_return_)
    : Proxy(_proxy),
      Extern_handle(kind),
      Extern_attachment(_proxy),
      Proxy_call(_code, _proxy),
      on_return_(_on_return_) {}

// _msg_num is the 16-bit number the delegated call took; to_seq widens it unchanged, so 65535
// reaches C as 65535, the same value quor_proxy_call_delegate_call wrote into *_seq_. Without a C
// function the reply is dropped.
void Extern_proxy_call::on_return(Msg_num _msg_num, Error _err, const void* _ret_data_, Pksize _ret_size,
                                  double _elapsed) {
    if (on_return_ != nullptr) on_return_(handle(), to_seq(_msg_num), _err, _ret_data_, _ret_size, _elapsed);
}

}  // namespace Quor36

extern "C" {

using namespace Quor36;

// Null when _object_ is not a live proxy handle, which includes one already passed to
// quor_proxy_free because its tag is retired, or when construction throws. On success the proxy
// gains one holder.
Quor_inst* quor_proxy_call_alloc(Quor_code _code, Quor_inst* _object_,
                                 on_quor_proxy_call_return_ft* _on_return_) noexcept {
    return alloc_interface<Extern_proxy_call, Extern_proxy>(_object_, _code, _on_return_);
}

void quor_proxy_call_free(Quor_inst* _object_) noexcept {
    free_interface<Extern_proxy_call>(_object_);
}

// _seq_ may be null. If the handle is refused or the body throws, *_seq_ is left untouched; if the
// request fails before taking a number, it still receives 0.
Quor_error quor_proxy_call_delegate_call(Quor_inst* _object_, Quor_seq* _seq_, const void* _call_data_,
                                         Quor_pksize _call_size, double _limit) noexcept {
    return delegate_on<Extern_proxy_call>(_object_, _seq_, [&](Extern_proxy_call& _call, Msg_num* _num_) {
        return _call.delegate_call(_num_, _call_data_, _call_size, _limit);
    });
}

// A refused handle or a throw yields an empty Promise_{}, the only sign of failure this function
// gives.
Quor_promise_ quor_proxy_call_async_call(Quor_inst* _object_, const void* _call_data_, Quor_pksize _call_size,
                                         double _limit) noexcept {
    return call_on<Extern_proxy_call>(_object_, Promise_{}, [&](Extern_proxy_call& _call) {
        return _call.async_call(_call_data_, _call_size, _limit);
    });
}

// Each promise from quor_proxy_call_async_call belongs here once only: afterwards it is gone,
// whether or not the handle was accepted.
Quor_error quor_proxy_call_await_return(Quor_inst* _object_, Quor_promise_ _promise_, void* _return_data_,
                                        Quor_pksize* _size_, double* _time_) noexcept {
    return await_on<Extern_proxy_call>(_object_, _promise_, [&](Extern_proxy_call& _call) {
        return _call.await_return(_promise_, _return_data_, _size_, _time_);
    });
}

// _error goes to Proxy_call::cancel as given; a refused handle is not reported.
void quor_proxy_call_cancel(Quor_inst* _object_, Quor_error _error) noexcept {
    call_on<Extern_proxy_call>(_object_, [&](Extern_proxy_call& _call) { _call.cancel(_error); });
}

}  // extern "C"
