// The one way from the processor to the endpoint layer. The processor sits below the endpoints
// and knows stubs and proxies only by their public handles (Stub*, Proxy*); the endpoint layer
// fills this table once, before any object can be registered (initialize does). A null entry
// means no endpoint layer is linked in: messages for such objects are released undelivered,
// deferred teardowns do nothing, and the automatic start leaves the proxies alone.
#pragma once

#include <Quor/Memory/quor_memory.hh>
#include <Quor36/quor_error.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

class Stub;
class Proxy;

struct Endpoint_ops {
    // Deliver a routed message; the token still belongs to the caller.
    void (*adapter_stub)(Stub* _stub, Token _token) = nullptr;
    void (*adapter_proxy)(Proxy* _proxy, Token _token) = nullptr;
    // Finish a teardown that was deferred because it was asked for inside a handler.
    void (*destroy_force_stub)(Stub* _stub) = nullptr;
    void (*destroy_force_proxy)(Proxy* _proxy) = nullptr;

    // What the automatic start reads of a proxy started by URL, and does to it.
    bool (*proxy_is_created)(Proxy* _proxy) = nullptr;
    bool (*proxy_is_live)(Proxy* _proxy) = nullptr;
    // Tears the proxy's connection down; afterwards it is not created.
    void (*proxy_destroy)(Proxy* _proxy) = nullptr;
    // Creates the proxy towards _stub_addr; on failure it stays not created.
    Error (*proxy_create)(Proxy* _proxy, Address _stub_addr) = nullptr;
    // The node and stub_id of the proxy's URL.
    const char* (*proxy_node)(Proxy* _proxy) = nullptr;
    const char* (*proxy_stub_id)(Proxy* _proxy) = nullptr;

    // The gate port of the proxy's connection (its messages over it are addressed to that
    // port); 0 while it has none.
    Port (*proxy_gate_port)(Proxy* _proxy) = nullptr;
};

extern Endpoint_ops g_endpoint_ops;

}  // namespace Quor36
