/*
 * Registers the handle's implementation on its stub: with the integrated interface for a handle
 * with a stub of its own, and with each interface when the handle is built on a given stub.
 */
#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/request_common.hh>
#include <Quor36/quor_call.hh>

#include "_stub_call.hh"

namespace Quor36 {

Stub_call::Stub_call(Msg_code _code, Pksize _max_return_size)
    : _mp(new_registered<_Stub_call>(_op, _code, c_integrated_interface, _max_return_size, this)) {}

Stub_call::Stub_call(Msg_code _code, Pksize _max_return_size, const Stub& _stub_object)
    : Stub(_stub_object),
      _mp(new_registered<_Stub_call>(_op, _code, c_each_interface, _max_return_size, this)) {}

Stub_call::~Stub_call() {
    if (delete_registered(_mp, _op)) _op = nullptr;  // the given stub's own handle deletes it
}

// The default answers with no error; Stub_stats defines its own on_call.
Error Stub_call::on_call(Address, const void*, Pksize, void*, Pksize*, double, double) {
    return QUOR_ERR_NONE_;
}

void Stub_call::on_call_cancel(Address, Error) {}

}  // namespace Quor36
