/*
 * Implements the public Stub_signalback handle and the requests it sends to a proxy.
 * async_signalback sends a signalback and returns a promise that await_return waits on and turns
 * into an Error; signalback chains the two. delegate_signalback sends with a message number
 * instead, and its verdict comes back through the stub's dispatch to on_return. cancel sends a
 * signalback_cancel for the code.
 */
#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_signalback.hh>

#include "_stub_signalback.hh"

namespace Quor36 {

Stub_signalback::Stub_signalback(Msg_code _code)
    : _mp(new_registered<_Stub_signalback>(_op, _code, c_integrated_interface, this)) {}

Stub_signalback::Stub_signalback(Msg_code _code, const Stub& _stub_object)
    : Stub(_stub_object), _mp(new_registered<_Stub_signalback>(_op, _code, c_each_interface, this)) {}

Stub_signalback::~Stub_signalback() {
    if (delete_registered(_mp, _op)) _op = nullptr;  // the given stub's own handle deletes it
}

Promise_ Stub_signalback::async_signalback(Address _proxy_addr, const void* _signalback_data_,
                                           Pksize _signalback_size, double _limit) {
    Registry_hold hold;
    // With false the route uses only ip and port, ignoring the address's id; delegate_signalback
    // passes true, so a given id is looked up by name first.
    return async_request(route_to_proxy(_op, _proxy_addr, false), EMsg::signalback, _mp->code,
                         _signalback_data_, _signalback_size, _limit, hold.start);
}

Error Stub_signalback::await_return(Promise_ _promise_, double* _time_) {
    Registry_hold hold;
    Token answer;
    const Error error = await_reply(_promise_, endpoint_created(_op), hold.mutex(), &answer, _time_);
    // An error from the wait itself is returned first; only when it succeeded is the answer's own
    // error taken.
    return error != QUOR_ERR_NONE_ ? error : take_answer_error(answer);
}

Error Stub_signalback::signalback(Address _proxy_addr, const void* _signalback_data_,
                                  const Pksize _signalback_size, double _limit, double* _time_) {
    return await_return(async_signalback(_proxy_addr, _signalback_data_, _signalback_size, _limit), _time_);
}

Error Stub_signalback::delegate_signalback(Msg_num* _msg_num_, Address _proxy_addr,
                                           const void* _signalback_data_, Pksize _signalback_size,
                                           double _limit) {
    Registry_hold hold;
    return delegate_request(route_to_proxy(_op, _proxy_addr, true), EMsg::delegate_signalback, _mp->code,
                            _msg_num_, _signalback_data_, _signalback_size, _limit, hold.start);
}

void Stub_signalback::cancel(Address _proxy_addr, Error _error) {
    Registry_hold hold;
    send_cancel(route_to_proxy(_op, _proxy_addr, false), EMsg::signalback_cancel, _mp->code, _error);
}

void Stub_signalback::on_return(Msg_num, Address, Error, double) {}

}  // namespace Quor36
