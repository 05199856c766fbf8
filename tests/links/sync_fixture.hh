// Command and information objects that book what their handlers saw, and small tools for
// reading histories, for the link tests of this process.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "endpoints/endpoint_fixture.hh"

namespace link_test {

using namespace Quor36;
using endpoint_test::Counter;

constexpr double c_infinite_limit = 4290772992.0;  // what the infinite limit reads back as

// One on_sync, as either side saw it.
struct Arrival {
    Port from;  // the proxy's port on the stub; 0 on a proxy
    Sync_model model;
    double elapsed;
    double limit;
    std::string bytes;  // "<none>" for a null pointer with size 0
};

// Books arrivals; optionally slow, to hold its listener thread.
class Arrivals {
public:
    Counter count;
    std::chrono::milliseconds delay{0};
    std::vector<Arrival> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }
    std::vector<std::string> bytes() {
        std::vector<std::string> out;
        for (const Arrival& a : all())
            out.push_back(a.bytes);
        return out;
    }
    void add(Port _from, Sync_model _model, double _elapsed, double _limit, const void* _data, Pksize _size) {
        std::string bytes = _data == nullptr ? (_size == 0 ? "<none>" : "<null with a size>")
                                             : std::string(static_cast<const char*>(_data), _size);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            arrivals_.push_back({_from, _model, _elapsed, _limit, std::move(bytes)});
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        count.add();
    }

private:
    std::mutex mutex_;
    std::vector<Arrival> arrivals_;
};

// A stub-side command on a given stub that accepts every link.
class Booking_stub_command : public Stub_command {
public:
    Booking_stub_command(const Stub& _stub, Msg_code _code) : Stub(_stub), Stub_command(_code, _stub) {}

    Arrivals arrivals;
    Counter links, unlinks;
    std::vector<Error> unlinked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return unlinked_;
    }

private:
    void on_sync(Address _proxy_addr, Sync_model _model, double _elapsed, double _limit, const void* _buffer_,
                 Pksize _size) override {
        arrivals.add(_proxy_addr.port, _model, _elapsed, _limit, _buffer_, _size);
    }
    Error on_link(Address, double, double) override {
        links.add();
        return QUOR_ERR_NONE_;
    }
    void on_unlink(Address, Error _err) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            unlinked_.push_back(_err);
        }
        unlinks.add();
    }
    std::mutex mutex_;
    std::vector<Error> unlinked_;
};

// A proxy-side command on a given proxy.
class Booking_proxy_command : public Proxy_command {
public:
    Booking_proxy_command(const Proxy& _proxy, Msg_code _code)
        : Proxy(_proxy), Proxy_command(_code, _proxy) {}
    Counter unlinks;
    Error link(double _limit = 5.0) { return await_link_return(async_link(_limit), nullptr); }

private:
    void on_unlink(Error) override { unlinks.add(); }
};

// A stub-side information on a given stub; books the _reliability each on_link reported. The
// next on_link takes first_link_delay_ms when that is set (once).
class Booking_stub_information : public Stub_information {
public:
    Booking_stub_information(const Stub& _stub, Msg_code _code)
        : Stub(_stub), Stub_information(_code, _stub) {}
    Counter links, unlinks;
    std::atomic<int> first_link_delay_ms{0};
    std::vector<bool> reliabilities() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reliabilities_;
    }

private:
    Error on_link(Address, bool _reliability, double, double) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(first_link_delay_ms.exchange(0)));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reliabilities_.push_back(_reliability);
        }
        links.add();
        return QUOR_ERR_NONE_;
    }
    void on_unlink(Address, Error) override { unlinks.add(); }
    std::mutex mutex_;
    std::vector<bool> reliabilities_;
};

// A proxy-side information on a given proxy.
class Booking_proxy_information : public Proxy_information {
public:
    Booking_proxy_information(const Proxy& _proxy, Msg_code _code)
        : Proxy(_proxy), Proxy_information(_code, _proxy) {}
    Arrivals arrivals;
    Counter links, unlinks;
    Error link(double _limit = 5.0) { return await_link_return(async_link(true, _limit), nullptr); }
    Error link_by_multicast(double _limit = 5.0) {
        return await_link_return(async_link(false, _limit), nullptr);
    }

private:
    void on_sync(Sync_model _model, double _elapsed, double _limit, const void* _buffer_,
                 Pksize _size) override {
        arrivals.add(0, _model, _elapsed, _limit, _buffer_, _size);
    }
    void on_link(Msg_num, Error, double) override { links.add(); }
    void on_unlink(Error) override { unlinks.add(); }
};

// A get on another thread while the test's thread holds a buffer that _owner lent it: it waits,
// and a teardown under test must wake it with null.
template <typename Owner>
class Waiting_get {
public:
    explicit Waiting_get(Owner& _owner)
        : owner_(_owner), thread_([this] {
              got_ = owner_.get(4);
              if (got_ != nullptr) owner_.cancel();
              done_ = true;
          }) {}
    // A get that nothing woke is woken by giving the test's buffer back.
    ~Waiting_get() {
        if (!thread_.joinable()) return;
        if (!done_) owner_.cancel();
        thread_.join();
    }
    Waiting_get(const Waiting_get&) = delete;
    Waiting_get& operator=(const Waiting_get&) = delete;

    // Whether it still waits after a grace in which it would have got a buffer otherwise.
    bool still_waits() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return !done_;
    }
    // Whether it was woken, with null, within a generous bound; ends the thread.
    ::testing::AssertionResult woken_with_null() {
        const bool woken = endpoint_test::wait_until([this] { return done_.load(); });
        if (!woken) owner_.cancel();
        thread_.join();
        if (!woken) return ::testing::AssertionFailure() << "the teardown left a get waiting";
        if (got_ != nullptr)
            return ::testing::AssertionFailure() << "a get waiting through the teardown got a buffer";
        return ::testing::AssertionSuccess();
    }

private:
    Owner& owner_;
    std::atomic<bool> done_{false};
    void* got_ = nullptr;  // written by the thread before done_, read after its join
    std::thread thread_;   // last: it starts once the rest is in place
};

// The payloads of a History, newest first ("<none>" for an entry without one).
inline std::vector<std::string> payloads(const History& _history) {
    std::vector<std::string> out;
    for (unsigned i = 0; i < _history.size(); ++i) {
        const THistory_elem<void> e = _history[i];
        out.push_back(e.buffer_ == nullptr ? "<none>"
                                           : std::string(static_cast<const char*>(e.buffer_), e.size));
    }
    return out;
}

}  // namespace link_test
