// Waits that end by their time limit, and what follows when an answer comes too late.
#include <atomic>

#include "endpoint_fixture.hh"

namespace endpoint_test {
namespace {

constexpr double short_limit = 0.5;

// A handler that waits until the test lets it go, and the cancels that follow.
struct Hold {
    Gate release;
    Counter entered, cancels;
    std::atomic<Error> cancel_error{0};

    void wait() {
        entered.add();
        release.wait();
    }
    void cancelled(Error _error) {
        cancel_error = _error;
        cancels.add();
    }
};

class Held_call : public Watched_stub, public Stub_call {
public:
    Held_call() : Stub_call(1, 8) {}
    Hold hold;

private:
    Error on_call(Address, const void*, Pksize, void* _out, Pksize* _out_size, double, double) override {
        hold.wait();
        *static_cast<char*>(_out) = 'a';
        *_out_size = 1;
        return QUOR_ERR_NONE_;
    }
    void on_call_cancel(Address, Error _error) override { hold.cancelled(_error); }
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
    EXPECT_EQ(call.await_return(call.async_call("x", 1, short_limit), buffer, &size, &time),
              QUOR_ERR_LOCAL_TIMEOUT_);
    EXPECT_GE(time, short_limit * 0.95);
    EXPECT_LT(time, short_limit + 2.0);
    EXPECT_EQ(size, sizeof buffer);
    ASSERT_TRUE(stub.hold.entered.wait_for(1));
    stub.hold.release.open();  // the answer now leaves, after its caller gave up
    ASSERT_TRUE(stub.hold.cancels.wait_for(1));
    EXPECT_EQ(stub.hold.cancel_error, QUOR_ERR_REMOTE_TIMEOUT_);
    EXPECT_TRUE(disconnect({&proxy}, stub));
}

class Asking_stub : public Watched_stub, public Stub_callback {
public:
    Asking_stub() : Stub_callback(2) {}
};

class Held_callback : public Proxy_callback {
public:
    Held_callback() : Proxy_callback(2, 8) {}
    Hold hold;

private:
    Error on_callback(const void*, Pksize, void*, Pksize* _out_size, double, double) override {
        hold.wait();
        *_out_size = 0;
        return QUOR_ERR_NONE_;
    }
    void on_callback_cancel(Error _error) override { hold.cancelled(_error); }
};

TEST_F(Library, StubTimesOutAndTheLateCallbackAnswerComesBackAsRemoteTimeout) {
    Asking_stub stub;
    Held_callback proxy;
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    Booked_proxy booked;
    ASSERT_TRUE(connect(proxy, stub, port, "p", "127.0.0.1", &booked));

    double time = -1;
    Promise_ promise = stub.async_callback(Address(0, 0, "p"), "x", 1, short_limit);
    EXPECT_EQ(stub.await_return(promise, nullptr, nullptr, &time), QUOR_ERR_LOCAL_TIMEOUT_);
    EXPECT_GE(time, short_limit * 0.95);
    ASSERT_TRUE(proxy.hold.entered.wait_for(1));
    proxy.hold.release.open();
    ASSERT_TRUE(proxy.hold.cancels.wait_for(1));
    EXPECT_EQ(proxy.hold.cancel_error, QUOR_ERR_REMOTE_TIMEOUT_);
    EXPECT_TRUE(disconnect({&proxy}, stub, "p"));
}

// A lost proxy connection does not wake the stub's waiter: its wait ends by the limit. The
// proxy serves no callback of the code, so no answer can end the wait either.
TEST_F(Library, StubWaitEndsByItsLimitWhenTheProxyConnectionDrops) {
    Asking_stub stub;
    Proxy proxy;
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    Booked_proxy booked;
    ASSERT_TRUE(connect(proxy, stub, port, "p", "127.0.0.1", &booked));

    const double limit = 1.5;
    Promise_ promise = stub.async_callback(booked.addr, "x", 1, limit);
    ASSERT_TRUE(disconnect({&proxy}, stub, "p"));
    double time = -1;
    EXPECT_EQ(stub.await_return(promise, nullptr, nullptr, &time), QUOR_ERR_LOCAL_TIMEOUT_);
    EXPECT_GE(time, limit * 0.95);
}

}  // namespace
}  // namespace endpoint_test
