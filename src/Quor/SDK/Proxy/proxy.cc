#include <Quor36/quor_proxy.hh>

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/quor_log.hh>

#include "_proxy.hh"
#include "url_check.hh"

namespace Quor36 {

Proxy::Proxy() : _pp(new _Proxy(this)) {}

Proxy::Proxy(const Proxy& _other) : _pp(_other._pp), owner_(false) {}

// As for a stub: inside one of the proxy's own handlers nothing is waited for; elsewhere its
// handlers still running on other threads are.
Proxy::~Proxy() {
    if (_pp == nullptr || !owner_) return;
    if (Quor_processor* processor = gp_processor) {
        {
            std::unique_lock<std::shared_mutex> registry(processor->mutex_01);
            _pp->destroy_now();
        }
        processor->deliveries.wait_for_others(_pp->pp);
    }
    delete _pp;
}

Error Proxy::start(const char* _url_) {
    if (gp_processor == nullptr) return QUOR_ERR_NOT_INITIALIZE_;
    // Judged before the lock: a host name may keep the resolver busy for a while.
    const std::string refusal = url_refusal(_url_);
    std::unique_lock<std::shared_mutex> registry(gp_processor->mutex_01);
    if (!refusal.empty() && !_pp->is_created()) {
        constexpr int shown = 120;  // a URL is the application's text: at most this much of it is echoed
        log_line(Log_kind::error, "proxy start refused: \"%.*s\"%s can never connect: %s\n", shown,
                 _url_ == nullptr ? "" : _url_, _url_ != nullptr && std::strlen(_url_) > shown ? "..." : "",
                 refusal.c_str());
        return QUOR_ERR_NOT_CONNECTED_TCP_;
    }
    return _pp->create_url(_url_);
}

Error Proxy::stop() {
    Quor_processor* processor = gp_processor;
    if (processor == nullptr) return QUOR_ERR_IS_NOT_CREATED_;
    Error error;
    {
        std::unique_lock<std::shared_mutex> registry(processor->mutex_01);
        error = _pp->destroy_url();
    }
    if (error == QUOR_ERR_NONE_) processor->deliveries.wait_for_others(_pp->pp);
    return error;
}

bool Proxy::is_connected() {
    if (gp_processor == nullptr) return false;
    std::shared_lock<std::shared_mutex> registry(gp_processor->mutex_01);
    return _pp->is_live();
}

bool Proxy::is_started() {
    if (gp_processor == nullptr) return false;
    std::shared_lock<std::shared_mutex> registry(gp_processor->mutex_01);
    return _pp->is_started();
}

Error Proxy::get_address(Address* _proxy_addr_, Address* _stub_addr_) {
    return _pp->get_address(_proxy_addr_, _stub_addr_);
}

void Proxy::on_connect() {}

void Proxy::on_disconnect() {}

}  // namespace Quor36
