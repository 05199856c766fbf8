/*
 * The public signal handle sends signal data to the stub in one of three forms: as a promise to
 * await, blocking, or delegated so that the answer comes to on_return. It can also cancel a
 * signal. Each operation holds the registry for its whole run and routes to the handle's proxy.
 */
#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_signal.hh>

#include "_proxy_signal.hh"

namespace Quor36 {

Proxy_signal::Proxy_signal(Msg_code _code)
    : _mp(new_registered<_Proxy_signal>(_pp, _code, c_integrated_interface, this)) {}

Proxy_signal::Proxy_signal(Msg_code _code, const Proxy& _proxy_object)
    : Proxy(_proxy_object), _mp(new_registered<_Proxy_signal>(_pp, _code, c_each_interface, this)) {}

Proxy_signal::~Proxy_signal() {
    if (delete_registered(_mp, _pp)) _pp = nullptr;  // the given proxy's own handle deletes it
}

Promise_ Proxy_signal::async_signal(const void* _signal_data_, Pksize _signal_size, double _limit) {
    Registry_hold hold;
    return async_request(route_to_stub(_pp), EMsg::signal, _mp->code, _signal_data_, _signal_size, _limit,
                         hold.start);
}

Error Proxy_signal::await_return(Promise_ _promise_, double* _time_) {
    Registry_hold hold;
    Token answer;
    const Error error = await_reply(_promise_, endpoint_created(_pp), hold.mutex(), &answer, _time_);
    // A failed wait returns its own error; otherwise the error comes from the stub's answer.
    return error != QUOR_ERR_NONE_ ? error : take_answer_error(answer);
}

Error Proxy_signal::signal(const void* _signal_data_, const Pksize _signal_size, double _limit,
                           double* _time_) {
    // The blocking form is the promise form awaited at once, so it fails in the same ways.
    return await_return(async_signal(_signal_data_, _signal_size, _limit), _time_);
}

Error Proxy_signal::delegate_signal(Msg_num* _msg_num_, const void* _signal_data_, Pksize _signal_size,
                                    double _limit) {
    Registry_hold hold;
    return delegate_request(route_to_stub(_pp), EMsg::delegate_signal, _mp->code, _msg_num_, _signal_data_,
                            _signal_size, _limit, hold.start);
}

void Proxy_signal::cancel(Error _error) {
    Registry_hold hold;
    send_cancel(route_to_stub(_pp), EMsg::signal_cancel, _mp->code, _error);
}

void Proxy_signal::on_return(Msg_num, Error, double) {}

}  // namespace Quor36
