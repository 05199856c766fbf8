/*
 * Exposes a Stub endpoint to C. quor_stub_alloc builds an Extern_stub holding the connect and
 * disconnect functions, and the C entry points unwrap the handle and call start, stop, is_started
 * or set_allowed_peers. Each proxy connect or disconnect is handed back to C with the proxy's
 * address converted by to_quor_addr. The stub-side adapters, such as Extern_stub_command, attach
 * to this endpoint through alloc_interface.
 */
#include "extern_quor_stub.hh"

namespace Quor36 {

Extern_stub::Extern_stub(on_quor_stub_connect_ft* _on_connect_, on_quor_stub_disconnect_ft* _on_disconnect_)
    : Extern_endpoint(kind), on_connect_(_on_connect_), on_disconnect_(_on_disconnect_) {}

// Because stop() is called here, in the derived destructor, it runs before any base-class part is
// destroyed.
Extern_stub::~Extern_stub() {
    stop();
}

// A callback may free the handle: nothing of the adapter is touched after it.
void Extern_stub::on_connect(Address _proxy_addr) {
    if (on_connect_ != nullptr) on_connect_(handle(), to_quor_addr(_proxy_addr));
}

void Extern_stub::on_disconnect(Address _proxy_addr) {
    if (on_disconnect_ != nullptr) on_disconnect_(handle(), to_quor_addr(_proxy_addr));
}

}  // namespace Quor36

extern "C" {

using namespace Quor36;

Quor_inst* quor_stub_alloc(on_quor_stub_connect_ft* _on_connect_,
                           on_quor_stub_disconnect_ft* _on_disconnect_) noexcept {
    // Unlike alloc_interface, alloc_adapter takes no parent handle.
    return alloc_adapter<Extern_stub>(_on_connect_, _on_disconnect_);
}

void quor_stub_free(Quor_inst* _object_) noexcept {
    free_endpoint<Extern_stub>(_object_);
}

Quor_error quor_stub_start(Quor_inst* _object_, const char* _name_, Quor_port* _port_) noexcept {
    return call_on<Extern_stub>(_object_, QUOR_ERR_NULL_RETURN_OBJECT_, [&](Extern_stub& _stub) {
        // A null _port_ is allowed. In that case start is given this local instead, and whatever
        // it holds afterwards is dropped when the lambda ends.
        Port any = 0;
        return _stub.start(_name_, _port_ != nullptr ? _port_ : &any);
    });
}

Quor_error quor_stub_stop(Quor_inst* _object_) noexcept {
    return call_on<Extern_stub>(_object_, QUOR_ERR_NULL_RETURN_OBJECT_,
                                [](Extern_stub& _stub) { return _stub.stop(); });
}

bool quor_stub_is_started(Quor_inst* _object_) noexcept {
    return call_on<Extern_stub>(_object_, false, [](Extern_stub& _stub) { return _stub.is_started(); });
}

Quor_error quor_stub_set_allowed_peers(Quor_inst* _object_, const char* _networks_) noexcept {
    return call_on<Extern_stub>(_object_, QUOR_ERR_NULL_RETURN_OBJECT_,
                                [&](Extern_stub& _stub) { return _stub.set_allowed_peers(_networks_); });
}

}  // extern "C"
