// The library's way into the protected parts of the public handles.
#pragma once

#include <Quor36/quor_proxy.hh>
#include <Quor36/quor_stub.hh>

namespace Quor36 {

class _Stub;
class _Proxy;

struct Endpoint_access {
    static _Stub* impl(Stub* _stub) { return _stub->_op; }
    static _Proxy* impl(Proxy* _proxy) { return _proxy->_pp; }
    static void on_connect(Stub* _stub, Address _proxy_addr) { _stub->on_connect(_proxy_addr); }
    static void on_disconnect(Stub* _stub, Address _proxy_addr) { _stub->on_disconnect(_proxy_addr); }
    static void on_connect(Proxy* _proxy) { _proxy->on_connect(); }
    static void on_disconnect(Proxy* _proxy) { _proxy->on_disconnect(); }
};

// Fills the processor's table of calls into the endpoint layer (done by initialize).
void install_endpoint_ops();

// Runs _body with the pump's shared hold on the registry lock released, so that application
// code may start, stop, build or destroy anything; the hold is taken again afterwards. Read
// what _body needs of the calling object before: once the hold is given up, the object may be
// deleted (by the handler itself or by another thread).
template <typename F>
void without_registry_hold(F&& _body);

}  // namespace Quor36

#include <Quor/Quor_processor/quor_processor.hh>

namespace Quor36 {

template <typename F>
void without_registry_hold(F&& _body) {
    std::shared_mutex& registry = gp_processor->mutex_01;
    registry.unlock_shared();
    struct Retake {
        std::shared_mutex& registry;
        ~Retake() { registry.lock_shared(); }
    } retake{registry};
    _body();
}

}  // namespace Quor36
