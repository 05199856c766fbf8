/*
 * Implements the proxy endpoint adapter, which tags itself as a proxy handle and forwards the
 * library's connect and disconnect notifications to two C functions, passing its own handle. The
 * extern functions build it with alloc_adapter and free it through free_endpoint, which retires
 * the tag, stops the endpoint and drops the caller's hold. Every other call goes through call_on,
 * which refuses a null, foreign or retired handle with the given default and turns anything thrown
 * into an error code.
 */
#include "extern_quor_proxy.hh"

namespace Quor36 {

Extern_proxy::Extern_proxy(on_quor_proxy_connect_ft* _on_connect_,
                           on_quor_proxy_disconnect_ft* _on_disconnect_)
    : Extern_endpoint(kind), on_connect_(_on_connect_), on_disconnect_(_on_disconnect_) {}

// This body runs before the Proxy base is destroyed, so the stop happens while the overrides that
// reach the C functions are still the ones dispatched.
Extern_proxy::~Extern_proxy() {
    stop();
}

// A callback may free the handle: nothing of the adapter is touched after it.
void Extern_proxy::on_connect() {
    // A null function pointer given at allocation simply means the notification is dropped.
    if (on_connect_ != nullptr) on_connect_(handle());
}

void Extern_proxy::on_disconnect() {
    if (on_disconnect_ != nullptr) on_disconnect_(handle());
}

}  // namespace Quor36

extern "C" {

using namespace Quor36;

Quor_inst* quor_proxy_alloc(on_quor_proxy_connect_ft* _on_connect_,
                            on_quor_proxy_disconnect_ft* _on_disconnect_) noexcept {
    return alloc_adapter<Extern_proxy>(_on_connect_, _on_disconnect_);
}

void quor_proxy_free(Quor_inst* _object_) noexcept {
    free_endpoint<Extern_proxy>(_object_);
}

Quor_error quor_proxy_start(Quor_inst* _object_, const char* _url_) noexcept {
    return call_on<Extern_proxy>(_object_, QUOR_ERR_NULL_RETURN_OBJECT_,
                                 [&](Extern_proxy& _proxy) { return _proxy.start(_url_); });
}

Quor_error quor_proxy_stop(Quor_inst* _object_) noexcept {
    return call_on<Extern_proxy>(_object_, QUOR_ERR_NULL_RETURN_OBJECT_,
                                 [](Extern_proxy& _proxy) { return _proxy.stop(); });
}

// false stands both for a refused handle and for a proxy that is not connected, so a caller cannot
// tell the two apart from this result.
bool quor_proxy_is_connected(Quor_inst* _object_) noexcept {
    return call_on<Extern_proxy>(_object_, false, [](Extern_proxy& _proxy) { return _proxy.is_connected(); });
}

bool quor_proxy_is_started(Quor_inst* _object_) noexcept {
    return call_on<Extern_proxy>(_object_, false, [](Extern_proxy& _proxy) { return _proxy.is_started(); });
}

// Each output pointer is optional: a null one only skips its copy.
Quor_error quor_proxy_get_address(Quor_inst* _object_, Quor_addr* _proxy_addr_,
                                  Quor_addr* _stub_addr_) noexcept {
    return call_on<Extern_proxy>(_object_, QUOR_ERR_NULL_RETURN_OBJECT_, [&](Extern_proxy& _proxy) {
        Address proxy_addr;
        Address stub_addr;
        const Error error = _proxy.get_address(&proxy_addr, &stub_addr);
        // On failure neither output is written, so the caller's earlier values stay as they were.
        if (error != QUOR_ERR_NONE_) return error;
        if (_proxy_addr_ != nullptr) *_proxy_addr_ = to_quor_addr(proxy_addr);
        if (_stub_addr_ != nullptr) *_stub_addr_ = to_quor_addr(stub_addr);
        return error;
    });
}

}  // extern "C"
