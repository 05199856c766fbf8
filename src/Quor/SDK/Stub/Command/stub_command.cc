/*
 * Public command stub: every call is passed on to a _Stub_command registered with the stub under
 * this code. That object keeps a history of commands for each linked proxy and calls back the
 * virtual on_link, on_sync and on_unlink, whose defaults here accept and ignore.
 */
#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_command.hh>

#include "_stub_command.hh"

namespace Quor36 {

Stub_command::Stub_command(Msg_code _code)
    : _mp(new_registered<_Stub_command>(_op, _code, c_integrated_interface, this)) {}

// Shares the given stub and registers for each interface (c_each_interface), unlike the
// one-argument form, which is integrated.
Stub_command::Stub_command(Msg_code _code, const Stub& _stub_object)
    : Stub(_stub_object), _mp(new_registered<_Stub_command>(_op, _code, c_each_interface, this)) {}

Stub_command::~Stub_command() {
    if (delete_registered(_mp, _op)) _op = nullptr;  // the given stub's own handle deletes it
}

void Stub_command::unlink(Address _proxy_addr) {
    _mp->unlink_proxy(_proxy_addr);
}

void Stub_command::unlink_all_proxy() {
    _mp->unlink_all_proxy();
}

void Stub_command::set_sync(bool _use_on_sync) {
    _mp->set_sync(_use_on_sync);
}

Letter_case_ Stub_command::see_history(Address _proxy_addr, size_t _size) {
    return _mp->see_history(_proxy_addr, _size);
}

void Stub_command::set_history_size(size_t _history_size) {
    _mp->set_history_size(_history_size);
}

Error Stub_command::read(Address _proxy_addr, void* _data_, Pksize* _size_) {
    return _mp->read(_proxy_addr, _data_, _size_);
}

// Runs with no lock held, for each command from a linked proxy while sync is on; the command has
// already entered that proxy's history either way.
void Stub_command::on_sync(Address, Sync_model, double, double, const void*, Pksize) {}

Error Stub_command::on_link(Address, double, double) {
    return QUOR_ERR_NONE_;
}

void Stub_command::on_unlink(Address, Error) {}

}  // namespace Quor36
