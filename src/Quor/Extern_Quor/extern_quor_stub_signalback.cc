/*
 * Adapts a Stub_signalback to the C interface, so a stub can send a signal back to a linked proxy.
 * Returns are reported through an optional C callback. The extern "C" functions offer three ways
 * to send: the plain signalback, taking a limit and a pointer for a time; a delegated one whose
 * message number goes back through _seq_; and an asynchronous one whose promise is later passed to
 * await_return. A cancel for one proxy passes the caller's error code through.
 */
#include "extern_quor_stub_signalback.hh"

namespace Quor36 {

Extern_stub_signalback::Extern_stub_signalback(Extern_stub& _stub, Quor_code _code,
                                               on_quor_stub_signalback_return_ft* _on_return_)
    : Stub(_stub),
      Extern_handle(kind),
      Extern_attachment(_stub),
      Stub_signalback(_code, _stub),
      on_return_(_on_return_) {}

// to_seq converts the message number to the C sequence type, so a C caller can match this return
// to the number a delegated signalback wrote out.
void Extern_stub_signalback::on_return(Msg_num _msg_num, Address _proxy_addr, Error _err, double _elapsed) {
    if (on_return_ != nullptr)
        on_return_(handle(), to_seq(_msg_num), to_quor_addr(_proxy_addr), _err, _elapsed);
}

}  // namespace Quor36

extern "C" {

using namespace Quor36;

// _object_ is the stub endpoint. With a null callback, returns go unreported.
Quor_inst* quor_stub_signalback_alloc(Quor_code _code, Quor_inst* _object_,
                                      on_quor_stub_signalback_return_ft* _on_return_) noexcept {
    return alloc_interface<Extern_stub_signalback, Extern_stub>(_object_, _code, _on_return_);
}

void quor_stub_signalback_free(Quor_inst* _object_) noexcept {
    free_interface<Extern_stub_signalback>(_object_);
}

Quor_error quor_stub_signalback_signalback(Quor_inst* _object_, Quor_addr _proxy_addr,
                                           const void* _signalback_data_, const Quor_pksize _signalback_size,
                                           double _limit, double* _time_) noexcept {
    return call_on<Extern_stub_signalback>(
        _object_, QUOR_ERR_NULL_RETURN_OBJECT_, [&](Extern_stub_signalback& _sb) {
            return _sb.signalback(to_address(_proxy_addr), _signalback_data_, _signalback_size, _limit,
                                  _time_);
        });
}

Quor_error quor_stub_signalback_delegate_signalback(Quor_inst* _object_, Quor_seq* _seq_,
                                                    Quor_addr _proxy_addr, const void* _sig_data_,
                                                    Quor_pksize _sig_size, double _limit) noexcept {
    // delegate_on hands the lambda a Msg_num to fill, in place of the C caller's _seq_.
    return delegate_on<Extern_stub_signalback>(
        _object_, _seq_, [&](Extern_stub_signalback& _sb, Msg_num* _num_) {
            return _sb.delegate_signalback(_num_, to_address(_proxy_addr), _sig_data_, _sig_size, _limit);
        });
}

Quor_promise_ quor_stub_signalback_async_signalback(Quor_inst* _object_, Quor_addr _proxy_addr,
                                                    const void* _signalback_data_, Quor_pksize _call_size,
                                                    double _limit) noexcept {
    // An empty Promise_ is the fallback result when call_on does not reach a signalback.
    return call_on<Extern_stub_signalback>(_object_, Promise_{}, [&](Extern_stub_signalback& _sb) {
        return _sb.async_signalback(to_address(_proxy_addr), _signalback_data_, _call_size, _limit);
    });
}

Quor_error quor_stub_signalback_await_return(Quor_inst* _object_, Quor_promise_ _ret_promise,
                                             double* _time_) noexcept {
    // _time_ goes to await_return unchanged, just as it does for the plain signalback.
    return await_on<Extern_stub_signalback>(_object_, _ret_promise, [&](Extern_stub_signalback& _sb) {
        return _sb.await_return(_ret_promise, _time_);
    });
}

void quor_stub_signalback_cancel(Quor_inst* _object_, Quor_addr _proxy_addr, Quor_error _error) noexcept {
    call_on<Extern_stub_signalback>(
        _object_, [&](Extern_stub_signalback& _sb) { _sb.cancel(to_address(_proxy_addr), _error); });
}

}  // extern "C"
