/*
 * Shared helpers for the endpoint tests. The Library fixture brings the library up before each
 * test and shuts it down after, then checks that no message block survived. Watched_stub records
 * each proxy connection from on_connect under a mutex and hands out copies. connect and disconnect
 * start or stop proxies, then poll with wait_until until both sides agree. queued_in_lane and
 * wait_handlers_done read the global processor, and Gate and Counter are condition-variable waits
 * with a time bound so that a failing test cannot hang.
 */
#include "endpoint_fixture.hh"

#include <Quor/Memory/quor_memory.hh>
#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/Quor_processor/thread_qbuffer.hh>
#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/endpoint_access.hh>

namespace endpoint_test {

void Library::SetUp() {
    initialize(8, 16, 1, QUOR_NAME_PORT_);
}

void Library::TearDown() {
    finalize();
    // The block count is read after finalize, so any block still held by a connection or token
    // counts as leaked.
    EXPECT_EQ(get_blocks_left_at_finalize(), 0u) << "message blocks outlived the library";
}

std::vector<Booked_proxy> Watched_stub::connected() {
    // A copy is returned under the lock, so a caller can iterate while a listener thread appends
    // in on_connect.
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

void Watched_stub::on_connect(Address _proxy_addr) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only ip and port are kept, and the id is copied into a string so the booking outlives the
    // Address; a null id books as an empty name.
    connected_.push_back(
        {Address(_proxy_addr.ip, _proxy_addr.port), _proxy_addr.id == nullptr ? "" : _proxy_addr.id});
}

Port start_stub(Stub& _stub) {
    Port port = 0;
    // On failure 0 is returned, whatever start left in port.
    return _stub.start("", &port) == QUOR_ERR_NONE_ ? port : 0;
}

::testing::AssertionResult connect(Proxy& _proxy, Watched_stub& _stub, Port _port, const std::string& _name,
                                   const std::string& _ip, Booked_proxy* _booked_) {
    // Counted before start, so a proxy booked earlier cannot satisfy the wait: with two booked, a
    // third is needed.
    const size_t booked_before = _stub.connected().size();
    const std::string url = (_name.empty() ? "" : _name + "@") + _ip + ":" + std::to_string(_port);
    const Error started = _proxy.start(url.c_str());
    if (started != QUOR_ERR_NONE_)
        return ::testing::AssertionFailure() << "start(" << url << ") = " << started;
    if (!wait_until([&] { return _proxy.is_connected() && _stub.connected().size() > booked_before; }, 15.0))
        return ::testing::AssertionFailure() << url << " did not connect within 15 s";
    // back() is the newest booking, the one that made the count grow.
    if (_booked_ != nullptr) *_booked_ = _stub.connected().back();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult disconnect(std::initializer_list<Proxy*> _proxies, Stub& _stub,
                                      const std::string& _name) {
    for (Proxy* proxy : _proxies)
        proxy->stop();
    _Stub* stub = Endpoint_access::impl(&_stub);
    Address addr;
    // The loop ends once the stub finds no proxy under _name (by default the empty name).
    if (!wait_until([&] { return !stub->find_proxy_by_name(_name.c_str(), &addr); }, 15.0))
        return ::testing::AssertionFailure() << "the stub still books a proxy called '" << _name << "'";
    return ::testing::AssertionSuccess();
}

size_t queued_in_lane(Msg_addr _method) {
    Quor_processor* processor = gp_processor;
    // 0 when the library is not initialized, as there is then no processor.
    if (processor == nullptr) return 0;
    // The registry is held shared for both the lookup and the read of the lane.
    std::shared_lock<std::shared_mutex> registry(processor->mutex_01);
    auto it = processor->qbuffer_map.find(_method);
    if (it == processor->qbuffer_map.end()) return 0;
    return it->second->waiting();
}

void wait_handlers_done(const void* _object) {
    if (Quor_processor* processor = gp_processor) processor->deliveries.wait_idle(_object);
}

// Notified under the lock, so that a waiter that returns may destroy the gate at once.
void Gate::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    condition_.notify_all();
}

bool Gate::wait(double _seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate makes an already open gate return at once and ignores spurious wakeups; false
    // means the time ran out with the gate shut.
    return condition_.wait_for(lock, std::chrono::duration<double>(_seconds), [this] { return open_; });
}

void Counter::add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++value_;
    // notify_all, because several waiters may wait for different counts.
    condition_.notify_all();
}

size_t Counter::value() {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
}

bool Counter::wait_for(size_t _count, double _seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waiting for at least _count means a count already passed returns true at once.
    return condition_.wait_for(lock, std::chrono::duration<double>(_seconds),
                               [&] { return value_ >= _count; });
}

}  // namespace endpoint_test
