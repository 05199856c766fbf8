// How the processor reaches the stubs and proxies it routes to. The processor sits below the
// endpoint layer and knows its objects only as Stub* and Proxy*; the endpoint layer fills
// these entries once, before any object can be registered. A null entry means no endpoint
// layer is linked in: messages for such objects are released undelivered.
#pragma once

#include <Quor/Memory/quor_memory.hh>

namespace Quor36 {

class Stub;
class Proxy;

struct Endpoint_ops {
    // Deliver a routed message; the token still belongs to the caller.
    void (*adapter_stub)(Stub* _stub, Token _token) = nullptr;
    void (*adapter_proxy)(Proxy* _proxy, Token _token) = nullptr;
    // Finish a destruction that was deferred because it was asked for inside a handler.
    void (*destroy_stub)(Stub* _stub) = nullptr;
    void (*destroy_proxy)(Proxy* _proxy) = nullptr;
    // The stub name of a proxy's URL, for the line printed when it is destroyed.
    const char* (*proxy_stub_id)(Proxy* _proxy) = nullptr;
};

extern Endpoint_ops g_endpoint_ops;

}  // namespace Quor36
