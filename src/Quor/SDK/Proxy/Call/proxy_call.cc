/*
 * The user-facing call pattern. Each Proxy_call registers a _Proxy_call with its proxy and sends
 * requests, delegated requests and cancels to the stub under that object's code. async_call and
 * await_return pair up through the promise, while the answer to delegate_call reaches on_return.
 */
#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_call.hh>

#include "_proxy_call.hh"

namespace Quor36 {

// Built on its own proxy handle with the integrated interface; the second constructor shares the
// given proxy and uses the each-interface kind.
Proxy_call::Proxy_call(Msg_code _code)
    : _mp(new_registered<_Proxy_call>(_pp, _code, c_integrated_interface, this)) {}

Proxy_call::Proxy_call(Msg_code _code, const Proxy& _proxy_object)
    : Proxy(_proxy_object), _mp(new_registered<_Proxy_call>(_pp, _code, c_each_interface, this)) {}

Proxy_call::~Proxy_call() {
    if (delete_registered(_mp, _pp)) _pp = nullptr;  // the given proxy's own handle deletes it
}

Promise_ Proxy_call::async_call(const void* _call_data_, Pksize _call_size, double _limit) {
    // Every operation holds the registry for its whole call, and the hold's start time stamps the
    // outgoing request.
    Registry_hold hold;
    return async_request(route_to_stub(_pp), EMsg::call, _mp->code, _call_data_, _call_size, _limit,
                         hold.start);
}

Error Proxy_call::await_return(Promise_ _promise_, void* _return_data_, Pksize* _size_, double* _time_) {
    Registry_hold hold;
    Token answer;
    const Error error = await_reply(_promise_, endpoint_created(_pp), hold.mutex(), &answer, _time_);
    // A failed wait returns its error unchanged; otherwise the answer goes to take_answer_payload,
    // with call_error_return as the type of an error reply.
    if (error != QUOR_ERR_NONE_) return error;
    return take_answer_payload(answer, EMsg::call_error_return, _return_data_, _size_);
}

Error Proxy_call::delegate_call(Msg_num* _msg_num_, const void* _call_data_, Pksize _call_size,
                                double _limit) {
    Registry_hold hold;
    return delegate_request(route_to_stub(_pp), EMsg::delegate_call, _mp->code, _msg_num_, _call_data_,
                            _call_size, _limit, hold.start);
}

void Proxy_call::cancel(Error _error) {
    Registry_hold hold;
    send_cancel(route_to_stub(_pp), EMsg::call_cancel, _mp->code, _error);
}

// The default handler ignores the answer; a subclass overrides it.
void Proxy_call::on_return(Msg_num, Error, const void*, Pksize, double) {}

}  // namespace Quor36
