// The automatic start of the proxies that were started by URL.
#include <cstdio>
#include <string>

#include "endpoint_ops.hh"
#include "quor_processor.hh"

namespace Quor36 {

void Quor_processor::add_url_proxy(Proxy* _proxy) {
    url_proxy_set.insert(_proxy);
}

void Quor_processor::del_url_proxy(Proxy* _proxy) {
    url_proxy_set.erase(_proxy);
}

namespace {

// Cycles 0, 1, 2 over the passes of the automatic start; only touched under mutex_01.
int g_auto_proxy_run = 0;

bool auto_start_ops_filled(const Endpoint_ops& _ops) {
    return _ops.proxy_is_created != nullptr && _ops.proxy_is_live != nullptr &&
           _ops.proxy_destroy != nullptr && _ops.proxy_create != nullptr && _ops.proxy_node != nullptr &&
           _ops.proxy_stub_id != nullptr;
}

std::string url_proxy_name(Proxy* _proxy) {
    const char* node = g_endpoint_ops.proxy_node(_proxy);
    const char* stub_id = g_endpoint_ops.proxy_stub_id(_proxy);
    const std::string id = stub_id == nullptr ? "" : stub_id;
    if (node == nullptr || node[0] == '\0') return id;
    return std::string(node) + ":" + id;
}

void auto_start_one(Quor_processor* _processor, Proxy* _proxy, bool _teardown_run) {
    const Endpoint_ops& ops = g_endpoint_ops;
    const std::string name = url_proxy_name(_proxy);
    // A connect that never completed is retried from scratch every third pass.
    if (_teardown_run && ops.proxy_is_created(_proxy) && !ops.proxy_is_live(_proxy)) {
        ops.proxy_destroy(_proxy);
        std::printf("%s 객체 파괴\n", name.c_str());
    }
    if (ops.proxy_is_created(_proxy)) return;
    Address address(0, 0);
    const size_t count = _processor->get_address(name.c_str(), &address);
    if (count == 0) return;
    const Error error = ops.proxy_create(_proxy, address);
    std::printf("%s (%zu)\n", name.c_str(), count);
    std::printf("객체 생성 = %s\n", get_err_str(error));
}

}  // namespace

void Quor_processor::start_auto_proxy() {
    if (auto_start_ops_filled(g_endpoint_ops)) {
        for (Proxy* proxy : url_proxy_set)
            auto_start_one(this, proxy, g_auto_proxy_run == 0);
    }
    g_auto_proxy_run = (g_auto_proxy_run + 1) % 3;
}

}  // namespace Quor36
