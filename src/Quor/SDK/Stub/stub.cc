#include <Quor36/quor_stub.hh>

#include <mutex>
#include <shared_mutex>

#include <Quor/Quor_processor/quor_processor.hh>

#include "_stub.hh"

namespace Quor36 {

Stub::Stub() : _op(new _Stub(this)) {}

Stub::Stub(const Stub& _other) : _op(_other._op), owner_(false) {}

// Stop and the destructor wait for the stub's handlers that run on other threads, so that the
// application may free what they use once they have returned. Inside one of the stub's own
// handlers they wait for nothing: that handler cannot return meanwhile, what waits behind it in
// a lane is refused once the stub is stopped, and the library touches neither the handle nor
// the implementation once it has called a handler.
Stub::~Stub() {
    if (_op == nullptr || !owner_) return;
    if (Quor_processor* processor = gp_processor) {
        {
            std::unique_lock<std::shared_mutex> registry(processor->mutex_01);
            _op->destroy_now();
        }
        processor->deliveries.wait_for_others(_op->op);
    }
    delete _op;
}

Error Stub::start(const char* _name, Port* _port) {
    if (gp_processor == nullptr) return _op->create(_name, _port);  // reports not initialised
    std::unique_lock<std::shared_mutex> registry(gp_processor->mutex_01);
    return _op->create(_name, _port);
}

Error Stub::start_for_python(const char* _name, int _port) {
    Port port = static_cast<Port>(_port);
    return start(_name, &port);
}

Error Stub::stop() {
    Quor_processor* processor = gp_processor;
    if (processor == nullptr) return QUOR_ERR_IS_NOT_CREATED_;
    Error error;
    {
        std::unique_lock<std::shared_mutex> registry(processor->mutex_01);
        error = _op->destroy();
    }
    if (error == QUOR_ERR_NONE_) processor->deliveries.wait_for_others(_op->op);
    return error;
}

bool Stub::is_started() {
    if (gp_processor == nullptr) return false;
    std::shared_lock<std::shared_mutex> registry(gp_processor->mutex_01);
    return _op->is_created();
}

Error Stub::get_address(Address* _stub_addr_) {
    return _op->get_address(_stub_addr_);
}

Error Stub::set_allowed_peers(const char* _networks) {
    if (gp_processor == nullptr) return _op->set_allowed_peers(_networks);
    std::unique_lock<std::shared_mutex> registry(gp_processor->mutex_01);
    return _op->set_allowed_peers(_networks);
}

void Stub::on_connect(Address) {}

void Stub::on_disconnect(Address) {}

}  // namespace Quor36
