/*
 * Sends callbacks from a stub to a proxy address and cancels them. A callback is either awaited
 * through a promise or delegated, so that its answer arrives at on_return. Each call first takes a
 * registry hold, and for the sends the hold's start time goes with the request.
 */
#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_callback.hh>

#include "_stub_callback.hh"

namespace Quor36 {

Stub_callback::Stub_callback(Msg_code _code)
    : _mp(new_registered<_Stub_callback>(_op, _code, c_integrated_interface, this)) {}

Stub_callback::Stub_callback(Msg_code _code, const Stub& _stub_object)
    : Stub(_stub_object), _mp(new_registered<_Stub_callback>(_op, _code, c_each_interface, this)) {}

Stub_callback::~Stub_callback() {
    if (delete_registered(_mp, _op)) _op = nullptr;  // the given stub's own handle deletes it
}

Promise_ Stub_callback::async_callback(Address _proxy_addr, const void* _callback_data_,
                                       Pksize _callback_size, double _limit) {
    Registry_hold hold;
    return async_request(route_to_proxy(_op, _proxy_addr, true), EMsg::callback, _mp->code, _callback_data_,
                         _callback_size, _limit, hold.start);
}

Error Stub_callback::await_return(Promise_ _promise_, void* _return_data_, Pksize* _size_, double* _time_) {
    Registry_hold hold;
    Token answer;
    const Error error = await_reply(_promise_, endpoint_created(_op), hold.mutex(), &answer, _time_);
    // A failed wait returns its error and leaves no answer to unpack. Otherwise
    // take_answer_payload copies the answer into the caller's buffer and size.
    if (error != QUOR_ERR_NONE_) return error;
    return take_answer_payload(answer, EMsg::callback_error_return, _return_data_, _size_);
}

Error Stub_callback::delegate_callback(Msg_num* _msg_num_, Address _proxy_addr, const void* _callback_data_,
                                       Pksize _callback_size, double _limit) {
    Registry_hold hold;
    return delegate_request(route_to_proxy(_op, _proxy_addr, true), EMsg::delegate_callback, _mp->code,
                            _msg_num_, _callback_data_, _callback_size, _limit, hold.start);
}

void Stub_callback::cancel(Address _proxy_addr, Error _error) {
    Registry_hold hold;
    send_cancel(route_to_proxy(_op, _proxy_addr, false), EMsg::callback_cancel, _mp->code, _error);
}

// The default ignores delegated answers; a handle that delegates overrides it to receive them.
void Stub_callback::on_return(Msg_num, Address, Error, const void*, Pksize, double) {}

}  // namespace Quor36
