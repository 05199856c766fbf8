/*
 * The public Proxy_information handle forwards each operation to its registered
 * _Proxy_information, which does the link work and keeps the history. The object is registered
 * with the proxy in the constructor and removed from it again in the destructor. The on_ handlers
 * defined here are empty defaults that a derived handle overrides.
 */
#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_information.hh>

#include "_proxy_information.hh"

namespace Quor36 {

Proxy_information::Proxy_information(Msg_code _code)
    : _mp(new_registered<_Proxy_information>(_pp, _code, c_integrated_interface, this)) {}

Proxy_information::Proxy_information(Msg_code _code, const Proxy& _proxy_object)
    : Proxy(_proxy_object), _mp(new_registered<_Proxy_information>(_pp, _code, c_each_interface, this)) {}

Proxy_information::~Proxy_information() {
    if (delete_registered(_mp, _pp)) _pp = nullptr;  // the given proxy's own handle deletes it
}

bool Proxy_information::is_linked() {
    return _mp->is_linked();
}

Promise_ Proxy_information::async_link(bool _reliability, double _limit) {
    return _mp->async_link_of(_reliability, _limit);
}

Error Proxy_information::await_link_return(Promise_ _promise_, double* _time_) {
    return _mp->await_link_return(_promise_, _time_);
}

Error Proxy_information::delegate_link(Msg_num* _msg_num_, bool, double _limit) {
    // The reliability flag is ignored: the delegated link is always asked for with
    // delegate_information_tcp_connect, and the reply reaches on_link with the number stored in
    // _msg_num_.
    return _mp->delegate_link(EMsg::delegate_information_tcp_connect, _msg_num_, _limit);
}

void Proxy_information::unlink() {
    _mp->unlink();
}

void Proxy_information::set_sync(bool _use_on_sync) {
    _mp->set_sync(_use_on_sync);
}

Letter_case_ Proxy_information::see_history(size_t _size) {
    return _mp->see_history(_size);
}

void Proxy_information::set_history_size(size_t _history_size) {
    _mp->set_history_size(_history_size);
}

Error Proxy_information::read(void* _data_, Pksize* _size_) {
    return _mp->read(_data_, _size_);
}

// These handlers do nothing unless a derived handle overrides them.
void Proxy_information::on_unlink(Error) {}

void Proxy_information::on_link(Msg_num, Error, double) {}

void Proxy_information::on_sync(Sync_model, double, double, const void*, Pksize) {}

}  // namespace Quor36
