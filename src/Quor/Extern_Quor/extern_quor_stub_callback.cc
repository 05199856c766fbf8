/*
 * Lets C code send callbacks from a stub to its proxies. Alloc attaches a Stub_callback to an
 * existing stub handle, and the C entry points convert the target proxy's C address with
 * to_address before calling the matching member. on_return passes each return, with its sequence,
 * proxy address, error and data, to the C function given at construction. A callback can be
 * delegated, which fills a sequence number, sent async, which returns a promise for await_return,
 * or cancelled for one proxy.
 */
#include "extern_quor_stub_callback.hh"

namespace Quor36 {

// Stub is a virtual base, so it is named here with the same endpoint as the attachment and
// Stub_callback.
Extern_stub_callback::Extern_stub_callback(Extern_stub& _stub, Quor_code _code,
                                           on_quor_stub_callback_return_ft* _on_return_)
    : Stub(_stub),
      Extern_handle(kind),
      Extern_attachment(_stub),
      Stub_callback(_code, _stub),
      on_return_(_on_return_) {}

// A null C function drops the return and its data. Otherwise Msg_num goes out through to_seq and
// the address through to_quor_addr.
void Extern_stub_callback::on_return(Msg_num _msg_num, Address _proxy_addr, Error _err,
                                     const void* _ret_data_, Pksize _ret_size, double _elapsed) {
    if (on_return_ != nullptr)
        on_return_(handle(), to_seq(_msg_num), to_quor_addr(_proxy_addr), _err, _ret_data_, _ret_size,
                   _elapsed);
}

}  // namespace Quor36

extern "C" {

using namespace Quor36;

Quor_inst* quor_stub_callback_alloc(Quor_code _code, Quor_inst* _object_,
                                    on_quor_stub_callback_return_ft* _on_return_) noexcept {
    return alloc_interface<Extern_stub_callback, Extern_stub>(_object_, _code, _on_return_);
}

void quor_stub_callback_free(Quor_inst* _object_) noexcept {
    free_interface<Extern_stub_callback>(_object_);
}

Quor_error quor_stub_callback_delegate_callback(Quor_inst* _object_, Quor_seq* _seq_, Quor_addr _proxy_addr,
                                                const void* _callback_data_, Quor_pksize _callback_size,
                                                double _limit) noexcept {
    // delegate_on swaps the C Quor_seq pointer for a Msg_num pointer, which the lambda passes to
    // delegate_callback.
    return delegate_on<Extern_stub_callback>(
        _object_, _seq_, [&](Extern_stub_callback& _callback, Msg_num* _num_) {
            return _callback.delegate_callback(_num_, to_address(_proxy_addr), _callback_data_,
                                               _callback_size, _limit);
        });
}

Quor_promise_ quor_stub_callback_async_callback(Quor_inst* _object_, Quor_addr _proxy_addr,
                                                const void* _callback_data_, Quor_pksize _callback_size,
                                                double _limit) noexcept {
    return call_on<Extern_stub_callback>(_object_, Promise_{}, [&](Extern_stub_callback& _callback) {
        return _callback.async_callback(to_address(_proxy_addr), _callback_data_, _callback_size, _limit);
    });
}

// The promise from quor_stub_callback_async_callback comes back here, along with the caller's
// buffer, size pointer and time pointer.
Quor_error quor_stub_callback_await_return(Quor_inst* _object_, Quor_promise_ _promise_, void* _return_data_,
                                           Quor_pksize* _size_, double* _time_) noexcept {
    return await_on<Extern_stub_callback>(_object_, _promise_, [&](Extern_stub_callback& _callback) {
        return _callback.await_return(_promise_, _return_data_, _size_, _time_);
    });
}

// The cancel names one proxy by its converted address, and _error is passed through unchanged.
void quor_stub_callback_cancel(Quor_inst* _object_, Quor_addr _proxy_addr, Quor_error _error) noexcept {
    call_on<Extern_stub_callback>(_object_, [&](Extern_stub_callback& _callback) {
        _callback.cancel(to_address(_proxy_addr), _error);
    });
}

}  // extern "C"
