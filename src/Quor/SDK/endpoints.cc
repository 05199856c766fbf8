// Plugs the endpoint layer into the processor, which knows stubs and proxies only as handles.
#include <Quor/Quor_processor/endpoint_ops.hh>

#include "Proxy/_proxy.hh"
#include "Stub/_stub.hh"
#include "endpoint_access.hh"

namespace Quor36 {

namespace {
// Reaches the _Proxy behind a public Proxy handle through Endpoint_access, which can read the
// handle's protected member.
_Proxy* impl(Proxy* _proxy) {
    return Endpoint_access::impl(_proxy);
}
}  // namespace

// initialize runs this before building the processor, so the table is filled before anything can
// call through it. Each entry unwraps the public handle to its implementation and forwards the
// call unchanged, result included.
void install_endpoint_ops() {
    Endpoint_ops& ops = g_endpoint_ops;
    ops.adapter_stub = [](Stub* _stub, Token _token) { Endpoint_access::impl(_stub)->adapter_stub(_token); };
    ops.adapter_proxy = [](Proxy* _proxy, Token _token) { impl(_proxy)->adapter_proxy(_token); };
    ops.destroy_force_stub = [](Stub* _stub) { Endpoint_access::impl(_stub)->destroy_force(); };
    ops.destroy_force_proxy = [](Proxy* _proxy) { impl(_proxy)->destroy_force(); };

    ops.proxy_is_created = [](Proxy* _proxy) { return impl(_proxy)->is_created(); };
    ops.proxy_is_live = [](Proxy* _proxy) { return impl(_proxy)->is_live(); };
    ops.proxy_destroy = [](Proxy* _proxy) { impl(_proxy)->destroy(); };
    ops.proxy_create = [](Proxy* _proxy, Address _stub_addr) { return impl(_proxy)->create(_stub_addr); };
    // The returned text belongs to the implementation's url and is valid only while that proxy and
    // its url stay as they are; callers must copy it to keep it.
    ops.proxy_node = [](Proxy* _proxy) { return impl(_proxy)->url.node.c_str(); };
    ops.proxy_stub_id = [](Proxy* _proxy) { return impl(_proxy)->url.stub_id.c_str(); };
    ops.proxy_gate_port = [](Proxy* _proxy) { return impl(_proxy)->gate_port(); };
}

}  // namespace Quor36
