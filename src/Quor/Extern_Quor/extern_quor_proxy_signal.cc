/*
 * Exposes a Proxy_signal through C functions. Alloc attaches the adapter to an existing proxy
 * handle, and the C entry points unwrap the handle and call the matching member. on_return hands
 * each return, with its message number converted by to_seq, back to the C function given at
 * construction. A signal can go out three ways: signal with a limit and a time pointer,
 * delegate_signal filling a sequence number, or async_signal returning a promise that
 * quor_proxy_signal_await_return takes back.
 */
#include "extern_quor_proxy_signal.hh"

namespace Quor36 {

// Proxy is a virtual base, so this most-derived class initialises it, using the same endpoint
// given to the attachment and to Proxy_signal.
Extern_proxy_signal::Extern_proxy_signal(Extern_proxy& _proxy, Quor_code _code,
                                         on_quor_proxy_signal_return_ft* _on_return_)
    : Proxy(_proxy),
      Extern_handle(kind),
      Extern_attachment(_proxy),
      Proxy_signal(_code, _proxy),
      on_return_(_on_return_) {}

// A null C function drops the return. The C call is the last step, so nothing of this object is
// used after it.
void Extern_proxy_signal::on_return(Msg_num _msg_num, Error _err, double _elapsed) {
    if (on_return_ != nullptr) on_return_(handle(), to_seq(_msg_num), _err, _elapsed);
}

}  // namespace Quor36

extern "C" {

using namespace Quor36;

Quor_inst* quor_proxy_signal_alloc(Quor_code _code, Quor_inst* _object_,
                                   on_quor_proxy_signal_return_ft* _on_return_) noexcept {
    return alloc_interface<Extern_proxy_signal, Extern_proxy>(_object_, _code, _on_return_);
}

void quor_proxy_signal_free(Quor_inst* _object_) noexcept {
    free_interface<Extern_proxy_signal>(_object_);
}

Quor_error quor_proxy_signal_signal(Quor_inst* _object_, const void* _signal_data_,
                                    const Quor_pksize _signal_size, double _limit, double* _time_) noexcept {
    return call_on<Extern_proxy_signal>(
        _object_, QUOR_ERR_NULL_RETURN_OBJECT_, [&](Extern_proxy_signal& _signal) {
            return _signal.signal(_signal_data_, _signal_size, _limit, _time_);
        });
}

Quor_error quor_proxy_signal_delegate_signal(Quor_inst* _object_, Quor_seq* _seq_, const void* _sig_data_,
                                             Quor_pksize _sig_size, double _limit) noexcept {
    // delegate_on gives the lambda a Msg_num pointer in place of the caller's Quor_seq pointer.
    return delegate_on<Extern_proxy_signal>(
        _object_, _seq_, [&](Extern_proxy_signal& _signal, Msg_num* _num_) {
            return _signal.delegate_signal(_num_, _sig_data_, _sig_size, _limit);
        });
}

Quor_promise_ quor_proxy_signal_async_signal(Quor_inst* _object_, const void* _signal_data_,
                                             Quor_pksize _call_size, double _limit) noexcept {
    // Promise_{} is the fallback result, and the promise returned here is meant for
    // quor_proxy_signal_await_return.
    return call_on<Extern_proxy_signal>(_object_, Promise_{}, [&](Extern_proxy_signal& _signal) {
        return _signal.async_signal(_signal_data_, _call_size, _limit);
    });
}

Quor_error quor_proxy_signal_await_return(Quor_inst* _object_, Quor_promise_ _ret_promise,
                                          double* _time_) noexcept {
    return await_on<Extern_proxy_signal>(_object_, _ret_promise, [&](Extern_proxy_signal& _signal) {
        return _signal.await_return(_ret_promise, _time_);
    });
}

void quor_proxy_signal_cancel(Quor_inst* _object_, Quor_error _error) noexcept {
    call_on<Extern_proxy_signal>(_object_, [&](Extern_proxy_signal& _signal) { _signal.cancel(_error); });
}

}  // extern "C"
