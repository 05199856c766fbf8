#include <Quor36/quor_proxy.hh>

#include <mutex>
#include <shared_mutex>

#include <Quor/Quor_processor/quor_processor.hh>

#include "_proxy.hh"

namespace Quor36 {

Proxy::Proxy() : _pp(new _Proxy(this)) {}

Proxy::Proxy(const Proxy& _other) : _pp(_other._pp) {}

Proxy::~Proxy() {
    if (_pp == nullptr) return;
    if (gp_processor != nullptr) {
        std::unique_lock<std::shared_mutex> registry(gp_processor->mutex_01);
        _pp->destroy_now();
    }
    delete _pp;
}

Error Proxy::start(const char* _url_) {
    if (gp_processor == nullptr) return QUOR_ERR_NOT_INITIALIZE_;
    std::unique_lock<std::shared_mutex> registry(gp_processor->mutex_01);
    return _pp->create_url(_url_);
}

Error Proxy::stop() {
    if (gp_processor == nullptr) return QUOR_ERR_IS_NOT_CREATED_;
    std::unique_lock<std::shared_mutex> registry(gp_processor->mutex_01);
    return _pp->destroy_url();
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
