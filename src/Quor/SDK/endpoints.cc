// Plugs the endpoint layer into the processor, which knows stubs and proxies only as pointers.
#include <Quor/Quor_processor/endpoint_ops.hh>
#include <Quor/Quor_processor/url_proxy_ops.hh>

#include "Proxy/_proxy.hh"
#include "Stub/_stub.hh"
#include "endpoint_access.hh"

namespace Quor36 {

void install_endpoint_ops() {
    g_endpoint_ops.adapter_stub = [](Stub* _stub, Token _token) {
        Endpoint_access::impl(_stub)->adapter_stub(_token);
    };
    g_endpoint_ops.adapter_proxy = [](Proxy* _proxy, Token _token) {
        Endpoint_access::impl(_proxy)->adapter_proxy(_token);
    };
    g_endpoint_ops.destroy_stub = [](Stub* _stub) { Endpoint_access::impl(_stub)->destroy_force(); };
    g_endpoint_ops.destroy_proxy = [](Proxy* _proxy) { Endpoint_access::impl(_proxy)->destroy_force(); };
    g_endpoint_ops.proxy_stub_id = [](Proxy* _proxy) {
        return Endpoint_access::impl(_proxy)->url.stub_id.c_str();
    };

    g_url_proxy_ops.is_created = [](_Proxy* _proxy) { return _proxy->is_created(); };
    g_url_proxy_ops.is_live = [](_Proxy* _proxy) { return _proxy->is_live(); };
    g_url_proxy_ops.destroy = [](_Proxy* _proxy) { _proxy->destroy(); };
    g_url_proxy_ops.create = [](_Proxy* _proxy, Address _stub_addr) { return _proxy->create(_stub_addr); };
    g_url_proxy_ops.node = [](_Proxy* _proxy) { return _proxy->url.node.c_str(); };
    g_url_proxy_ops.stub_id = [](_Proxy* _proxy) { return _proxy->url.stub_id.c_str(); };
}

}  // namespace Quor36
