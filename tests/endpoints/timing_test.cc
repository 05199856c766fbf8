// Waits that end by their time limit, and what follows when an answer comes too late.
#include <atomic>

#include "endpoint_fixture.hh"

namespace endpoint_test {
namespace {

constexpr double short_limit = 0.5;

// Holds each call until the test lets it go; books the cancels it receives.
class Held_call : public Watched_stub, public Stub_call {
public:
    Held_call() : Stub_call(1, 8) {}
    Gate release;
    Counter entered, cancels;
    std::atomic<Error> cancel_error{0};

private:
    Error on_call(Address, const void*, Pksize, void* _out, Pksize* _out_size, double, double) override {
        entered.add();
        release.wait();
        *static_cast<char*>(_out) = 'a';
        *_out_size = 1;
        return QUOR_ERR_NONE_;
    }
    void on_call_cancel(Address, Error _error) override {
        cancel_error = _error;
        cancels.add();
    }
};

TEST_F(Library, CallerTimesOutAndTheLateAnswerComesBackAsRemoteTimeout) {
    Held_call stub;
    Proxy proxy;
    Proxy_call call(1, proxy);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(proxy, stub, port));

    char buffer[8];
    Pksize size = sizeof buffer;
    double time = -1;
    EXPECT_EQ(call.await_return(call.async_call("x", 1, short_limit), buffer, &size, &time), QUOR_ERR_LOCAL_TIMEOUT_);
    EXPECT_GE(time, short_limit * 0.95);
    EXPECT_LT(time, short_limit + 2.0);
    EXPECT_EQ(size, sizeof buffer);
    ASSERT_TRUE(stub.entered.wait_for(1));
    stub.release.open();  // the answer now leaves, after its caller gave up
    ASSERT_TRUE(stub.cancels.wait_for(1));
    EXPECT_EQ(stub.cancel_error, QUOR_ERR_REMOTE_TIMEOUT_);
}

// Holds each callback until the test lets it go.
class Held_callback : public Proxy_callback {
public:
    Held_callback() : Proxy_callback(2, 8) {}
    Gate release;
    Counter entered;

private:
    Error on_callback(const void*, Pksize, void*, Pksize*, double, double) override {
        entered.add();
        release.wait();
        return QUOR_ERR_NONE_;
    }
};

class Asking_stub : public Watched_stub, public Stub_callback {
public:
    Asking_stub() : Stub_callback(2) {}
};

// A lost proxy connection does not wake the stub's waiter: its wait ends by the limit.
TEST_F(Library, StubWaitEndsByItsLimitWhenTheProxyConnectionDrops) {
    Asking_stub stub;
    Held_callback proxy;
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    Booked_proxy booked;
    ASSERT_TRUE(connect(proxy, stub, port, "p", "127.0.0.1", &booked));

    const double limit = 1.5;
    Promise_ promise = stub.async_callback(booked.addr, "x", 1, limit);
    ASSERT_TRUE(proxy.entered.wait_for(1));
    ASSERT_EQ(proxy.stop(), QUOR_ERR_NONE_);
    ASSERT_TRUE(wait_until([&] { return stub.disconnect_count() == 1; }));
    double time = -1;
    EXPECT_EQ(stub.await_return(promise, nullptr, nullptr, &time), QUOR_ERR_LOCAL_TIMEOUT_);
    EXPECT_GE(time, limit * 0.95);
    proxy.release.open();
}

}  // namespace
}  // namespace endpoint_test
