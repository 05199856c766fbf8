/*
 * Public information stub passing calls on to a _Stub_information. Its Sync_source keeps the
 * current information, a lent buffer, the history and a periodic sender. Publications go to linked
 * proxies by multicast or over their connections. A buffer from get is handed over by post or
 * dropped by cancel; write does the filling and posting in one call.
 */
#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_information.hh>

#include "_stub_information.hh"

namespace Quor36 {

Stub_information::Stub_information(Msg_code _code)
    : _mp(new_registered<_Stub_information>(_op, _code, c_integrated_interface, this)) {}

Stub_information::Stub_information(Msg_code _code, const Stub& _stub_object)
    : Stub(_stub_object), _mp(new_registered<_Stub_information>(_op, _code, c_each_interface, this)) {}

// The periodic sender takes the registry for every publication: it is stopped before the
// registry is taken to unregister the object.
Stub_information::~Stub_information() {
    _mp->stop_sending();
    if (delete_registered(_mp, _op)) _op = nullptr;  // the given stub's own handle deletes it
}

void Stub_information::unlink(Address _proxy_addr) {
    _mp->unlink(_proxy_addr);
}

void Stub_information::unlink_all_proxy() {
    _mp->unlink_all_proxy();
}

// Holds the registry shared while the model changes, then joins a periodic sender that the change
// stopped.
void Stub_information::set_sync_model(Sync_model _sync_model, double _interval) {
    _mp->set_sync_model(_sync_model, _interval);
}

void* Stub_information::get(Pksize _size) {
    return _mp->get(_size);
}

// Sends at once only under the on_post model; under other models the periodic sender carries the
// information.
Error Stub_information::post(Pksize _size) {
    return _mp->post(_size);
}

void Stub_information::cancel() {
    _mp->cancel();
}

Error Stub_information::write(const void* _data_, Pksize _size) {
    return _mp->write(_data_, _size);
}

Letter_case_ Stub_information::see_history(size_t _size) {
    return _mp->see_history(_size);
}

void Stub_information::set_history_size(size_t _history_size) {
    _mp->set_history_size(_history_size);
}

Error Stub_information::read(void* _data_, Pksize* _size_) {
    return _mp->read(_data_, _size_);
}

// The bool is true when the proxy asked to be linked over its connection rather than by multicast.
Error Stub_information::on_link(Address, bool, double, double) {
    return QUOR_ERR_NONE_;
}

void Stub_information::on_unlink(Address, Error) {}

}  // namespace Quor36
