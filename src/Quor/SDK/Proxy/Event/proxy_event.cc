/*
 * The user-facing event pattern. Proxy_event forwards linking to its registered _Proxy_event,
 * using event_connect or delegate_event_connect. It receives notifications and link outcomes
 * through its virtual handlers.
 */
#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_event.hh>

#include "_proxy_event.hh"

namespace Quor36 {

Proxy_event::Proxy_event(Msg_code _code)
    : _mp(new_registered<_Proxy_event>(_pp, _code, c_integrated_interface, this)) {}

Proxy_event::Proxy_event(Msg_code _code, const Proxy& _proxy_object)
    : Proxy(_proxy_object), _mp(new_registered<_Proxy_event>(_pp, _code, c_each_interface, this)) {}

Proxy_event::~Proxy_event() {
    if (delete_registered(_mp, _pp)) _pp = nullptr;  // the given proxy's own handle deletes it
}

// The link operations are forwarded to _mp unchanged, with only the pattern's connect types
// supplied.
bool Proxy_event::is_linked() {
    return _mp->is_linked();
}

Promise_ Proxy_event::async_link(double _limit) {
    return _mp->async_link(EMsg::event_connect, _limit);
}

Error Proxy_event::await_link_return(Promise_ _promise_, double* _time_) {
    return _mp->await_link_return(_promise_, _time_);
}

Error Proxy_event::delegate_link(Msg_num* _msg_num_, double _limit) {
    return _mp->delegate_link(EMsg::delegate_event_connect, _msg_num_, _limit);
}

void Proxy_event::unlink() {
    _mp->unlink();
}

// The default handlers ignore what they are given; a subclass overrides the ones it needs.
void Proxy_event::on_unlink(Error) {}

void Proxy_event::on_event(const void*, Pksize, double) {}

void Proxy_event::on_link(Msg_num, Error, double) {}

}  // namespace Quor36
