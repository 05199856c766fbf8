// The automatic start of the proxies that were started by URL.
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <Quor/quor_log.hh>

#include "endpoint_ops.hh"
#include "get_address.hh"
#include "quor_processor.hh"

namespace Quor36 {

void Quor_processor::add_url_proxy(Proxy* _proxy) {
    url_proxy_set.insert(_proxy);
}

void Quor_processor::del_url_proxy(Proxy* _proxy) {
    url_proxy_set.erase(_proxy);
}

namespace {

// Cycles 0, 1, 2 over the passes of the automatic start; only the timer's pass touches it.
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

// A proxy that is not created, with the name it was to be created under and, once looked up,
// what that name resolves to.
struct Pending_start {
    Proxy* proxy;
    std::string name;
    Resolved_text resolved;
};

}  // namespace

// Three steps, so that the resolver never runs under the registry lock: under the lock, a
// connect that never completed is torn down (every third pass) and the proxies to create are
// collected; without it, their names are resolved; under it again, each proxy that is still
// enrolled under the same name and still not created is created.
void Quor_processor::start_auto_proxy() {
    const bool teardown_run = g_auto_proxy_run == 0;
    g_auto_proxy_run = (g_auto_proxy_run + 1) % 3;
    const Endpoint_ops& ops = g_endpoint_ops;
    if (!auto_start_ops_filled(ops)) return;

    std::vector<Pending_start> pending;
    {
        std::unique_lock<std::shared_mutex> registry(mutex_01);
        for (Proxy* proxy : url_proxy_set) {
            std::string name = url_proxy_name(proxy);
            if (teardown_run && ops.proxy_is_created(proxy) && !ops.proxy_is_live(proxy)) {
                ops.proxy_destroy(proxy);
                log_line(Log_kind::info, "%s: proxy torn down (never connected)\n", name.c_str());
            }
            if (!ops.proxy_is_created(proxy)) pending.push_back({proxy, std::move(name), {}});
        }
    }
    if (pending.empty()) return;
    for (Pending_start& p : pending) {
        p.resolved = resolve_text(p.name.c_str());
        ask_hosts(*this, p.resolved);
    }

    std::unique_lock<std::shared_mutex> registry(mutex_01);
    for (const Pending_start& p : pending) {
        // Stopped, deleted or started again under another URL meanwhile: a pointer still in the
        // set is a live proxy, whatever became of the one collected.
        if (url_proxy_set.count(p.proxy) == 0 || url_proxy_name(p.proxy) != p.name) continue;
        if (ops.proxy_is_created(p.proxy)) continue;
        Address address(0, 0);
        const size_t count = choose_address(*this, p.resolved, &address);
        if (count == 0) continue;
        const Quor36::Error error = ops.proxy_create(p.proxy, address);
        // Both lines report a failure when the start failed.
        const Log_kind kind = error == QUOR_ERR_NONE_ ? Log_kind::info : Log_kind::error;
        log_line(kind, "%s (%zu)\n", p.name.c_str(), count);
        log_line(kind, "proxy created = %s\n", get_err_str(error));
    }
}

}  // namespace Quor36
