/*
 * The user-facing command pattern. Proxy_command forwards each operation to its registered
 * _Proxy_command, which keeps the current command and sends it to the stub. Linking uses
 * command_connect, or delegate_command_connect when delegated. Link outcomes come back through
 * on_link, and the link's end through on_unlink.
 */
#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_command.hh>

#include "_proxy_command.hh"

namespace Quor36 {

Proxy_command::Proxy_command(Msg_code _code)
    : _mp(new_registered<_Proxy_command>(_pp, _code, c_integrated_interface, this)) {}

Proxy_command::Proxy_command(Msg_code _code, const Proxy& _proxy_object)
    : Proxy(_proxy_object), _mp(new_registered<_Proxy_command>(_pp, _code, c_each_interface, this)) {}

// The periodic sender takes the registry for every send: it is stopped before the registry is
// taken to unregister the object.
Proxy_command::~Proxy_command() {
    // Called with no lock held, as stop_sending requires.
    _mp->stop_sending();
    if (delete_registered(_mp, _pp)) _pp = nullptr;  // the given proxy's own handle deletes it
}

// Every member below only forwards to _mp, where the locking and the endpoint checks are made.
bool Proxy_command::is_linked() {
    return _mp->is_linked();
}

Promise_ Proxy_command::async_link(double _limit) {
    // Each link call supplies the command pattern's own connect type, plain or delegated.
    return _mp->async_link(EMsg::command_connect, _limit);
}

Error Proxy_command::await_link_return(Promise_ _promise_, double* _time_) {
    return _mp->await_link_return(_promise_, _time_);
}

Error Proxy_command::delegate_link(Msg_num* _msg_num_, double _limit) {
    return _mp->delegate_link(EMsg::delegate_command_connect, _msg_num_, _limit);
}

void Proxy_command::unlink() {
    _mp->unlink();
}

// The registry is held only while the model is set; a periodic sender that was stopped is joined
// after the registry is let go.
void Proxy_command::set_sync_model(bool _reliability, Sync_model _sync_model, double _interval) {
    _mp->set_sync_model(_reliability, _sync_model, _interval);
}

// Waits with no lock held; returns null when the proxy's endpoint is not created.
void* Proxy_command::get(Pksize _size) {
    return _mp->get(_size);
}

// Under the on_post model, a busy connection yields QUOR_ERR_BUSY_LOCALHOST_, and a command that
// cannot be sent waits for the next link.
Error Proxy_command::post(Pksize _size) {
    return _mp->post(_size);
}

void Proxy_command::cancel() {
    _mp->cancel();
}

Error Proxy_command::write(const void* _data_, Pksize _size) {
    return _mp->write(_data_, _size);
}

Letter_case_ Proxy_command::see_history(size_t _size) {
    return _mp->see_history(_size);
}

void Proxy_command::set_history_size(size_t _history_size) {
    _mp->set_history_size(_history_size);
}

Error Proxy_command::read(void* _data_, Pksize* _size_) {
    return _mp->read(_data_, _size_);
}

// The default link handlers ignore what they are given.
void Proxy_command::on_unlink(Error) {}

void Proxy_command::on_link(Msg_num, Error, double) {}

}  // namespace Quor36
