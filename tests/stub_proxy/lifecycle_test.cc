/*
 * Exercises the life of stubs and proxies: the codes that start, stop and get_address return, the
 * connect and disconnect handlers on both sides, reconnection after a stub comes back, stop called
 * from inside a handler or while one runs, copied handles, and handles destroyed while running.
 * Each Lifecycle test runs on a library that the fixture initializes and, at its end, finalizes
 * and checks for leftover blocks. The subclasses count handler calls in atomics that the tests
 * read while polling with eventually, and each stops itself in its destructor so that no handler
 * outlives its counters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Quor/Memory/quor_memory.hh>
#include <Quor36/quor.hh>

namespace {

using namespace Quor36;
using Clock = std::chrono::steady_clock;

// Calls the predicate every 5 ms until it holds or _seconds have passed, so an expected event that
// never comes fails its assertion instead of hanging the test.
bool eventually(const std::function<bool()>& _pred, double _seconds = 15.0) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(_seconds);
    while (!_pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Handlers use the members below, so each handle stops itself before they are destroyed (stop
// waits for handlers still running).
class Counting_stub : public Stub {
public:
    ~Counting_stub() override { stop(); }
    std::atomic<int> connects{0}, disconnects{0};
    std::mutex mtx;
    std::vector<std::string> seen;  // "+name ip:port" / "-name ip:port"

protected:
    void on_connect(Address _a) override { note('+', _a, connects); }
    void on_disconnect(Address _a) override { note('-', _a, disconnects); }

private:
    // Locks mtx so that the entry in seen and the counter change together for a reader that holds
    // the same lock. A null id is written as an empty name, and the ip is printed as a decimal
    // integer, not in dotted form.
    void note(char _sign, Address _a, std::atomic<int>& _count) {
        std::lock_guard<std::mutex> lock(mtx);
        seen.push_back(_sign + std::string(_a.id ? _a.id : "") + " " + std::to_string(_a.ip) + ":" +
                       std::to_string(_a.port));
        ++_count;
    }
};

class Counting_proxy : public Proxy {
public:
    ~Counting_proxy() override { stop(); }
    std::atomic<int> connects{0}, disconnects{0};
    std::atomic<bool> stop_in_on_connect{false};
    // Holds 1 until on_connect calls stop; the test then compares it with QUOR_ERR_NONE_.
    std::atomic<Error> stop_result{1};

protected:
    void on_connect() override {
        ++connects;
        // The stop is made from inside the proxy's own handler, on the thread that runs it.
        if (stop_in_on_connect) stop_result = stop();
    }
    void on_disconnect() override { ++disconnects; }
};

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { initialize(4, 16, 1, 19846); }
    void TearDown() override {
        finalize();
        EXPECT_EQ(get_blocks_left_at_finalize(), 0u);
    }
};

// No fixture here, so the library is not running: start fails and leaves the stub unstarted. After
// a whole initialize and finalize cycle it fails the same way, and stopping a stub that never
// started gives QUOR_ERR_IS_NOT_CREATED_.
TEST(Lifecycle_uninitialized, StartingFailsBeforeAndAfterTheLibraryRuns) {
    Stub stub;
    Port port = 0;
    EXPECT_EQ(stub.start("x", &port), QUOR_ERR_NOT_INITIALIZE_);
    EXPECT_FALSE(stub.is_started());
    Proxy proxy;
    EXPECT_EQ(proxy.start("x"), QUOR_ERR_NOT_INITIALIZE_);
    initialize(1, 16, 1, 19846);
    finalize();
    EXPECT_EQ(stub.start("x", &port), QUOR_ERR_NOT_INITIALIZE_);
    EXPECT_EQ(stub.stop(), QUOR_ERR_IS_NOT_CREATED_);
}

TEST_F(Lifecycle, StubStartStopAndItsErrors) {
    Stub stub;
    Port port = 0;
    // An empty name is accepted, and *port receives the port the stub was given, which is never 0.
    ASSERT_EQ(stub.start("", &port), QUOR_ERR_NONE_);
    EXPECT_NE(port, 0);
    Address addr;
    ASSERT_EQ(stub.get_address(&addr), QUOR_ERR_NONE_);
    EXPECT_EQ(addr.ip, QUOR_LOCAL_HOST_);
    EXPECT_EQ(addr.port, port);
    EXPECT_STREQ(addr.id, "");
    Port again = 0;
    // A started stub refuses a second start whatever name it is given.
    EXPECT_EQ(stub.start("other", &again), QUOR_ERR_ALREADY_CREATED_);

    Stub named, same_name, same_port;
    // Setting p3 to port asks for the port the first stub already holds, which start refuses with
    // QUOR_ERR_ALREADY_USED_ADDR_.
    Port p1 = 0, p2 = 0, p3 = port;
    ASSERT_EQ(named.start("svc", &p1), QUOR_ERR_NONE_);
    EXPECT_EQ(same_name.start("svc", &p2), QUOR_ERR_ALREADY_USED_NAME_);
    EXPECT_EQ(same_port.start("", &p3), QUOR_ERR_ALREADY_USED_ADDR_);
    // A refused start leaves the handle unstarted.
    EXPECT_FALSE(same_name.is_started());

    EXPECT_EQ(stub.stop(), QUOR_ERR_NONE_);
    // A second stop and a get_address after stop each report that there is nothing to act on.
    EXPECT_EQ(stub.stop(), QUOR_ERR_IS_NOT_CREATED_);
    EXPECT_EQ(stub.get_address(&addr), QUOR_ERR_OBJECT_IS_NOT_EXIST_);
    Port restart = 0;
    EXPECT_EQ(stub.start("back", &restart), QUOR_ERR_NONE_);  // a stopped stub starts again
}

TEST_F(Lifecycle, ProxyConnectsByAddressAndBothSidesSeeOneConnection) {
    Counting_stub stub;
    Port port = 0;
    ASSERT_EQ(stub.start("svc", &port), QUOR_ERR_NONE_);
    Counting_proxy proxy;
    const std::string url = "quor36://watcher@127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(proxy.start(url.c_str()), QUOR_ERR_NONE_);
    EXPECT_TRUE(proxy.is_started());
    ASSERT_TRUE(eventually([&] { return proxy.is_connected() && stub.connects == 1; }));
    EXPECT_EQ(proxy.connects.load(), 1);
    Address me, it;
    ASSERT_EQ(proxy.get_address(&me, &it), QUOR_ERR_NONE_);
    EXPECT_EQ(it.port, port);
    // The proxy sees the stub's id as its port in decimal, not as the name "svc".
    EXPECT_STREQ(it.id, std::to_string(port).c_str());
    EXPECT_STREQ(me.id, "watcher");
    EXPECT_NE(me.port, 0);

    // The proxy leaves: the stub hears it once, with the address it connected from.
    ASSERT_EQ(proxy.stop(), QUOR_ERR_NONE_);
    ASSERT_TRUE(eventually([&] { return stub.disconnects == 1; }));
    EXPECT_EQ(proxy.disconnects.load(), 0);  // a stop does not call on_disconnect
    {
        std::lock_guard<std::mutex> lock(stub.mtx);
        ASSERT_EQ(stub.seen.size(), 2u);
        // substr(1) drops the sign, so the connect entry and the disconnect entry must name the
        // same id, ip and port.
        EXPECT_EQ(stub.seen[0].substr(1), stub.seen[1].substr(1));
        // The proxy's name taken from the url, "watcher", is the id the stub sees.
        EXPECT_EQ(stub.seen[0].substr(0, 8), "+watcher");
    }
    // A stopped proxy refuses a second stop.
    EXPECT_EQ(proxy.stop(), QUOR_ERR_IS_NOT_CREATED_);

    // The stub goes away under a connected proxy: the proxy hears it once, and reconnects by
    // itself when the stub is back on its port.
    ASSERT_EQ(proxy.start(url.c_str()), QUOR_ERR_NONE_);
    ASSERT_TRUE(eventually([&] { return proxy.is_connected() && stub.connects == 2; }));
    ASSERT_EQ(stub.stop(), QUOR_ERR_NONE_);
    // The stub's stop reaches the proxy as exactly one on_disconnect call.
    ASSERT_TRUE(eventually([&] { return proxy.disconnects == 1 && !proxy.is_connected(); }));
    // port still holds the stub's old port, so the stub asks for the very port the proxy keeps
    // dialing.
    ASSERT_EQ(stub.start("svc", &port), QUOR_ERR_NONE_);
    // The counter is never reset: the first start gives 1, the restart gives 2 and the
    // reconnection gives 3.
    ASSERT_TRUE(eventually([&] { return proxy.is_connected() && proxy.connects == 3; }));
    EXPECT_EQ(proxy.disconnects.load(), 1);
}

TEST_F(Lifecycle, ProxyByNameWaitsForTheStub) {
    Counting_proxy proxy;
    // Starting by name succeeds before any stub has that name; the proxy counts as started and
    // connects once a stub takes the name.
    ASSERT_EQ(proxy.start("late_stub"), QUOR_ERR_NONE_);
    EXPECT_TRUE(proxy.is_started());
    EXPECT_FALSE(proxy.is_connected());
    Counting_stub stub;
    Port port = 0;
    ASSERT_EQ(stub.start("late_stub", &port), QUOR_ERR_NONE_);
    ASSERT_TRUE(eventually([&] { return proxy.is_connected() && stub.connects == 1; }));
    EXPECT_EQ(proxy.connects.load(), 1);
}

TEST_F(Lifecycle, ForeignProtocolCountsAsStartedButNeverConnects) {
    Proxy proxy;
    // start reports QUOR_ERR_UNKNOWN_ for a protocol other than quor36, yet leaves the proxy
    // started, so a stop is still needed and succeeds.
    EXPECT_EQ(proxy.start("http://127.0.0.1:1"), QUOR_ERR_UNKNOWN_);
    EXPECT_TRUE(proxy.is_started());
    EXPECT_EQ(proxy.stop(), QUOR_ERR_NONE_);
    EXPECT_FALSE(proxy.is_started());
}

TEST_F(Lifecycle, StopInsideOnConnectClosesAfterTheHandler) {
    Counting_stub stub;
    Port port = 0;
    ASSERT_EQ(stub.start("", &port), QUOR_ERR_NONE_);
    Counting_proxy proxy;
    proxy.stop_in_on_connect = true;
    // A bare ip:port with no protocol and no proxy name is enough to connect.
    ASSERT_EQ(proxy.start(("127.0.0.1:" + std::to_string(port)).c_str()), QUOR_ERR_NONE_);
    // stub.disconnects reaching 1 shows that the connection was closed once on_connect returned.
    ASSERT_TRUE(eventually([&] { return proxy.connects == 1 && stub.disconnects == 1; }));
    EXPECT_EQ(proxy.stop_result.load(), QUOR_ERR_NONE_);
    EXPECT_FALSE(proxy.is_started());
    EXPECT_FALSE(proxy.is_connected());
    // As with a stop from outside, a stop inside on_connect does not call on_disconnect.
    EXPECT_EQ(proxy.disconnects.load(), 0);
}

TEST_F(Lifecycle, TwoProxiesOfOneProcessOnOneStubOnlyTheFirstConnects) {
    Counting_stub stub;
    Port port = 0;
    ASSERT_EQ(stub.start("", &port), QUOR_ERR_NONE_);
    const std::string url = "127.0.0.1:" + std::to_string(port);
    Counting_proxy first, second;
    ASSERT_EQ(first.start(url.c_str()), QUOR_ERR_NONE_);
    ASSERT_TRUE(eventually([&] { return first.is_connected(); }));
    ASSERT_EQ(second.start(url.c_str()), QUOR_ERR_NONE_);
    // A fixed sleep, because the test checks that something does not happen; eventually would only
    // wait for it to happen.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a few timer runs
    EXPECT_FALSE(second.is_connected());
    EXPECT_TRUE(first.is_connected());
    EXPECT_EQ(stub.connects.load(), 1);
}

class Self_stopping_stub : public Stub_call {
public:
    Self_stopping_stub() : Stub_call(1, 16) {}
    ~Self_stopping_stub() override { stop(); }
    std::atomic<Error> stop_result{1};
    std::atomic<bool> started_inside{true};

private:
    // Stops the stub from inside its own handler and records the result and is_started right
    // after, then still writes a 3-byte answer.
    Error on_call(Address, const void*, Pksize, void* _out, Pksize* _out_size_, double, double) override {
        stop_result = stop();
        started_inside = is_started();
        std::memcpy(_out, "bye", 3);
        *_out_size_ = 3;
        return QUOR_ERR_NONE_;
    }
};

class Calling_proxy : public Proxy_call {
public:
    Calling_proxy() : Proxy_call(1) {}
    ~Calling_proxy() override { stop(); }
    std::atomic<int> disconnects{0};

protected:
    void on_disconnect() override { ++disconnects; }
};

// A stop inside the stub's own handler reports at once, but the stub's connections close only
// after the handler: its answer still reaches the caller.
TEST_F(Lifecycle, StubStoppedInsideItsHandlerClosesAfterIt) {
    Self_stopping_stub stub;
    Port port = 0;
    ASSERT_EQ(stub.start("", &port), QUOR_ERR_NONE_);
    Calling_proxy proxy;
    ASSERT_EQ(proxy.start(("127.0.0.1:" + std::to_string(port)).c_str()), QUOR_ERR_NONE_);
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }));
    char answer[16];
    Pksize size = sizeof answer;
    // size goes in as the room in answer (16) and comes back as the length of the answer (3).
    ASSERT_EQ(proxy.await_return(proxy.async_call(nullptr, 0, 5.0), answer, &size, nullptr), QUOR_ERR_NONE_);
    EXPECT_EQ(std::string(answer, size), "bye");
    EXPECT_EQ(stub.stop_result.load(), QUOR_ERR_NONE_);
    // is_started already reads false inside the handler, straight after its stop.
    EXPECT_FALSE(stub.started_inside.load());
    // The connection closes only after the answer, which the proxy sees as one on_disconnect.
    ASSERT_TRUE(eventually([&] { return proxy.disconnects == 1; }));
    EXPECT_FALSE(stub.is_started());
    EXPECT_EQ(stub.stop(), QUOR_ERR_IS_NOT_CREATED_);
}

class Gated_stub : public Stub_call {
public:
    Gated_stub() : Stub_call(1, 16) {}
    // release comes first: stop waits for a running handler, and that handler waits on the gate
    // for up to 20 s.
    ~Gated_stub() override {
        release();
        stop();
    }
    std::atomic<bool> entered{false}, stop_returned{false}, stop_returned_first{false};
    std::mutex mtx;
    std::condition_variable cv;
    // Guarded by mtx, and read by the handler's wait predicate.
    bool open = false;

    void release() {
        std::lock_guard<std::mutex> lock(mtx);
        open = true;
        cv.notify_all();
    }

private:
    Error on_call(Address, const void*, Pksize, void*, Pksize* _out_size_, double, double) override {
        entered = true;
        std::unique_lock<std::mutex> lock(mtx);
        // The 20 s bound ends the handler even if release is never called.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
        // Records whether stop had already returned while this handler was still running; the test
        // requires false.
        stop_returned_first = stop_returned.load();
        *_out_size_ = 0;
        return QUOR_ERR_NONE_;
    }
};

// stop() from another thread returns only once the handler that runs meanwhile has finished:
// after it, the application may free what its handlers use.
TEST_F(Lifecycle, StopWaitsForTheRunningHandler) {
    Gated_stub stub;
    Port port = 0;
    ASSERT_EQ(stub.start("", &port), QUOR_ERR_NONE_);
    Calling_proxy proxy;
    ASSERT_EQ(proxy.start(("127.0.0.1:" + std::to_string(port)).c_str()), QUOR_ERR_NONE_);
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }));
    // The 30 s timeout leaves room for the gate to stay shut while stop is tried.
    Promise_ promise = proxy.async_call(nullptr, 0, 30.0);
    // The handler is running before the stopper thread begins, so stop must wait for it.
    ASSERT_TRUE(eventually([&] { return stub.entered.load(); }));
    std::atomic<Error> stopped{1};
    std::thread stopper([&] {
        stopped = stub.stop();
        stub.stop_returned = true;
    });
    // Had stop returned without waiting, stop_returned would be true by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a stop that does not wait
    EXPECT_FALSE(stub.stop_returned.load());
    stub.release();
    stopper.join();
    EXPECT_EQ(stopped.load(), QUOR_ERR_NONE_);
    EXPECT_FALSE(stub.stop_returned_first.load());
    Pksize size = 0;
    proxy.await_return(promise, nullptr, &size, nullptr);  // answered or cut off: either way it ends
}

// A handle copied from another shares its stub or proxy; only the original owns it.
TEST_F(Lifecycle, CopiesShareWithoutOwning) {
    Stub original;
    Port port = 0;
    {
        // The copy starts the stub that original also refers to, so original reports it as
        // started.
        Stub copy(original);
        ASSERT_EQ(copy.start("shared", &port), QUOR_ERR_NONE_);
        EXPECT_TRUE(original.is_started());
    }
    EXPECT_TRUE(original.is_started());  // the copy's end neither stopped nor freed it
    EXPECT_EQ(original.stop(), QUOR_ERR_NONE_);
    Proxy proxy;
    {
        Proxy copy(proxy);
        // The same holds for a proxy: the copy's start leaves the original started after the copy
        // is gone.
        ASSERT_EQ(copy.start("shared"), QUOR_ERR_NONE_);
    }
    EXPECT_TRUE(proxy.is_started());
    EXPECT_EQ(proxy.stop(), QUOR_ERR_NONE_);
}

TEST_F(Lifecycle, DestroyingHandlesWhileRunningLeavesNothingBehind) {
    // Allocated on the heap so that each handle can be destroyed at a chosen moment while it is
    // still running.
    auto* stub = new Counting_stub();
    Port port = 0;
    ASSERT_EQ(stub->start("gone", &port), QUOR_ERR_NONE_);
    auto* proxy = new Counting_proxy();
    ASSERT_EQ(proxy->start(("127.0.0.1:" + std::to_string(port)).c_str()), QUOR_ERR_NONE_);
    ASSERT_TRUE(eventually([&] { return proxy->is_connected() && stub->connects == 1; }));
    delete proxy;  // connected: the library tears the connection down
    // The stub's own handler for that loss must be over before its counters go away.
    ASSERT_TRUE(eventually([&] { return stub->disconnects == 1; }));
    delete stub;  // still started: the library stops it
}

}  // namespace
