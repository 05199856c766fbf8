// How the automatic start reaches the proxies started by URL. The processor knows them only as
// _Proxy*; the proxy endpoint fills these entries once, before any proxy can be started by
// URL. While any entry is null the automatic start leaves the proxies alone.
#pragma once

#include <Quor36/quor_typedef.hh>

namespace Quor36 {

class _Proxy;

struct Url_proxy_ops {
    bool (*is_created)(_Proxy* _proxy) = nullptr;
    bool (*is_live)(_Proxy* _proxy) = nullptr;
    // Tears the proxy's connection down; afterwards it is not created.
    void (*destroy)(_Proxy* _proxy) = nullptr;
    // Creates the proxy towards _stub_addr; on failure it stays not created.
    Error (*create)(_Proxy* _proxy, Address _stub_addr) = nullptr;
    // The node and stub_id of the proxy's URL.
    const char* (*node)(_Proxy* _proxy) = nullptr;
    const char* (*stub_id)(_Proxy* _proxy) = nullptr;
};

extern Url_proxy_ops g_url_proxy_ops;

}  // namespace Quor36
