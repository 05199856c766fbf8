// A running library per test, with a stub and its proxies in this process talking over
// loopback TCP, and the small tools the endpoint tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Quor36/quor.hh>

namespace endpoint_test {

using namespace Quor36;

// Polls _condition until it holds or _seconds have passed; true when it held.
template <typename F>
bool wait_until(F _condition, double _seconds = 10.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(_seconds);
    while (!_condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A short grace for messages that must not arrive: anything still on its way over loopback
// lands well within it.
inline void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

inline double seconds_since(std::chrono::steady_clock::time_point _from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - _from).count();
}

// Initializes the library before each test and finalizes it after, checking that no message
// block outlived it.
class Library : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// A proxy connection as the stub saw it come up.
struct Booked_proxy {
    Address addr;  // ip and port; id cleared
    std::string name;
};

// A stub that books the proxies connecting to it.
class Watched_stub : public virtual Stub {
public:
    std::vector<Booked_proxy> connected();

protected:
    void on_connect(Address _proxy_addr) override;

private:
    std::mutex mutex_;
    std::vector<Booked_proxy> connected_;
};

// Starts _stub unnamed on a free port and returns the port (0 on failure).
Port start_stub(Stub& _stub);

// Starts _proxy toward the stub at _ip:_port under the proxy name _name, and waits until the
// proxy is connected and the stub has booked it. The booked address is stored in *_booked_.
::testing::AssertionResult connect(Proxy& _proxy, Watched_stub& _stub, Port _port,
                                   const std::string& _name = "", const std::string& _ip = "127.0.0.1",
                                   Booked_proxy* _booked_ = nullptr);

// Stops _proxies and waits until _stub has booked every proxy called _name out, so that no
// handler of the stub's is still at work on their connections when the objects are destroyed.
::testing::AssertionResult disconnect(std::initializer_list<Proxy*> _proxies, Stub& _stub,
                                      const std::string& _name = "");

// How many messages wait in the serial lane of _method (0 when it has none). Safe to call
// from a handler.
size_t queued_in_lane(Msg_addr _method);

// Waits until no listener thread is inside a handler of _object (a proxy's or stub's handle),
// its on_connect for one: what the test does next then cannot overlap with that handler.
void wait_handlers_done(const void* _object);

// A one-shot gate that handlers wait on, with a bound so that a failing test cannot hang.
class Gate {
public:
    void open();
    bool wait(double _seconds = 10.0);

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool open_ = false;
};

// Counts events under a lock and lets a test wait for a count.
class Counter {
public:
    void add();
    size_t value();
    bool wait_for(size_t _count, double _seconds = 10.0);

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    size_t value_ = 0;
};

}  // namespace endpoint_test
