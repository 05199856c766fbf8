// Stopping and destroying a stub or a proxy from inside one of its own handlers: the call
// returns at once whatever waits behind the handler, the handler's answer still leaves, what
// waited is refused instead of reaching the stopped object, and nothing touches a deleted one.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <Quor/Quor_processor/quor_processor.hh>

#include "endpoint_fixture.hh"

namespace endpoint_test {
namespace {

constexpr Msg_code call_code = 1;
constexpr Msg_code other_code = 2;
constexpr Msg_code callback_code = 20;
constexpr double limit = 10.0;

// How one awaited request ended.
struct Outcome {
    Error error;
    std::string bytes;
};

Outcome await_call(Proxy_call& _call, Promise_ _promise) {
    char buffer[16];
    Pksize size = sizeof buffer;
    const Error error = _call.await_return(_promise, buffer, &size, nullptr);
    return {error, error == QUOR_ERR_NONE_ ? std::string(buffer, size) : std::string()};
}

Outcome await_callback(Stub_callback& _callback, Promise_ _promise) {
    char buffer[16];
    Pksize size = sizeof buffer;
    const Error error = _callback.await_return(_promise, buffer, &size, nullptr);
    return {error, error == QUOR_ERR_NONE_ ? std::string(buffer, size) : std::string()};
}

Error answer(const char* _text, void* _out, Pksize* _out_size) {
    const Pksize size = static_cast<Pksize>(std::strlen(_text));
    std::memcpy(_out, _text, size);
    *_out_size = size;
    return QUOR_ERR_NONE_;
}

// What a handler that stops or deletes its own object reports, kept outside that object.
struct Watch {
    Counter entered;  // handler runs
    Counter done;     // the stop or the delete returned inside the handler
    std::atomic<Error> stop_result{1};
    std::atomic<bool> second_waited{false};  // a second message waited in the lane meanwhile
    bool hold_for_second = false;            // wait for that second message before acting
    Msg_addr lane{0, 0, 0};

    // Waits (bounded) until a second message waits behind the running handler.
    void await_second() {
        if (hold_for_second) second_waited = wait_until([&] { return queued_in_lane(lane) >= 1; });
    }
};

class Stopping_call : public Watched_stub, public Stub_call {
public:
    Stopping_call() : Stub_call(call_code, 16) {}
    Watch watch;

private:
    Error on_call(Address, const void*, Pksize, void* _out, Pksize* _out_size, double, double) override {
        watch.entered.add();
        watch.await_second();
        watch.stop_result = stop();
        watch.done.add();
        return answer("first", _out, _out_size);
    }
};

class Stopping_callback : public Proxy_callback {
public:
    Stopping_callback() : Proxy_callback(callback_code, 16) {}
    Watch watch;

private:
    Error on_callback(const void*, Pksize, void* _out, Pksize* _out_size, double, double) override {
        watch.entered.add();
        watch.await_second();
        watch.stop_result = stop();
        watch.done.add();
        return answer("first", _out, _out_size);
    }
};

class Asking_stub : public Watched_stub, public Stub_callback {
public:
    Asking_stub() : Stub_callback(callback_code) {}
};

TEST_F(Library, StubStoppedInsideACallHandlerRefusesTheCallWaitingBehindIt) {
    Stopping_call stub;
    Proxy proxy;
    Proxy_call call(call_code, proxy);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(proxy, stub, port));
    stub.watch.hold_for_second = true;
    stub.watch.lane = {port, call_code, QUOR_TRANSACTION_CALL_};

    Promise_ first = call.async_call("a", 1, limit);
    ASSERT_TRUE(stub.watch.entered.wait_for(1));
    Promise_ second = call.async_call("b", 1, limit);
    ASSERT_TRUE(stub.watch.done.wait_for(1)) << "stop() inside the handler did not return";
    EXPECT_TRUE(stub.watch.second_waited.load());
    EXPECT_EQ(stub.watch.stop_result.load(), QUOR_ERR_NONE_);

    const Outcome a = await_call(call, first);
    EXPECT_EQ(a.error, QUOR_ERR_NONE_) << get_err_str(a.error);
    EXPECT_EQ(a.bytes, "first");
    // Refused at once by the stopped stub, not left to the caller's limit.
    const Outcome b = await_call(call, second);
    EXPECT_EQ(b.error, QUOR_ERR_OBJECT_IS_NOT_EXIST_) << get_err_str(b.error);
    EXPECT_EQ(stub.watch.entered.value(), 1u) << "a call reached the stopped stub";
    EXPECT_FALSE(stub.is_started());
    EXPECT_TRUE(wait_until([&] { return !proxy.is_connected(); })) << "the stub did not close";
}

TEST_F(Library, ProxyStoppedInsideACallbackHandlerRefusesTheCallbackWaitingBehindIt) {
    Asking_stub stub;
    Stopping_callback proxy;
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    Booked_proxy booked;
    ASSERT_TRUE(connect(proxy, stub, port, "p", "127.0.0.1", &booked));
    Address me, it;
    ASSERT_EQ(proxy.get_address(&me, &it), QUOR_ERR_NONE_);
    // A proxy's callbacks run in parallel unless asked otherwise: here they share one lane.
    const Msg_addr lane{me.port, callback_code, QUOR_TRANSACTION_CALLBACK_};
    msg_processing_by_serial_alone(lane);
    proxy.watch.hold_for_second = true;
    proxy.watch.lane = lane;

    Promise_ first = stub.async_callback(booked.addr, "a", 1, limit);
    ASSERT_TRUE(proxy.watch.entered.wait_for(1));
    Promise_ second = stub.async_callback(booked.addr, "b", 1, limit);
    ASSERT_TRUE(proxy.watch.done.wait_for(1)) << "stop() inside the handler did not return";
    EXPECT_TRUE(proxy.watch.second_waited.load());
    EXPECT_EQ(proxy.watch.stop_result.load(), QUOR_ERR_NONE_);

    const Outcome a = await_callback(stub, first);
    EXPECT_EQ(a.error, QUOR_ERR_NONE_) << get_err_str(a.error);
    EXPECT_EQ(a.bytes, "first");
    const Outcome b = await_callback(stub, second);
    EXPECT_EQ(b.error, QUOR_ERR_OBJECT_IS_NOT_EXIST_) << get_err_str(b.error);
    EXPECT_EQ(proxy.watch.entered.value(), 1u) << "a callback reached the stopped proxy";
    EXPECT_FALSE(proxy.is_started());
    EXPECT_TRUE(disconnect({}, stub, "p")) << "the proxy did not close";
    msg_processing_by_parallel(lane);
}

// The stopping handler holds on until unrelated messages have been handled on the other
// listener threads: calls to another stub, and the name announcement of a stub started after
// the stop (its name is heard only once a pump step after the stop has ended).
class Stop_then_hold : public Watched_stub, public Stub_call {
public:
    Stop_then_hold() : Stub_call(call_code, 16) {}
    Counter stopped;
    Gate go_on;
    std::atomic<bool> held{false};

private:
    Error on_call(Address, const void*, Pksize, void* _out, Pksize* _out_size, double, double) override {
        stop();
        stopped.add();
        held = go_on.wait();
        return answer("late", _out, _out_size);
    }
};

class Echo : public Stub_call {
public:
    explicit Echo(const Stub& _stub) : Stub(_stub), Stub_call(other_code, 16, _stub) {}

private:
    Error on_call(Address, const void*, Pksize, void* _out, Pksize* _out_size, double, double) override {
        return answer("echo", _out, _out_size);
    }
};

bool heard_of(const std::string& _name) {
    Named_addresses heard;
    heard.capture();
    for (size_t i = 0; i < heard.size(); ++i)
        if (_name == heard.name(i)) return true;
    return false;
}

TEST_F(Library, StoppingHandlersAnswerLeavesWhileOtherMessagesAreHandled) {
    Stop_then_hold stub;
    Watched_stub other;
    Echo echo(other);
    Proxy proxy, other_proxy;
    Proxy_call call(call_code, proxy), other_call(other_code, other_proxy);
    const Port port = start_stub(stub), other_port = start_stub(other);
    ASSERT_NE(port, 0);
    ASSERT_NE(other_port, 0);
    ASSERT_TRUE(connect(proxy, stub, port));
    ASSERT_TRUE(connect(other_proxy, other, other_port));

    Promise_ held = call.async_call("a", 1, 30.0);
    ASSERT_TRUE(stub.stopped.wait_for(1));
    Stub witness;
    Port witness_port = 0;
    ASSERT_EQ(witness.start("teardown_witness", &witness_port), QUOR_ERR_NONE_);
    for (int i = 0; i < 8; ++i) {
        const Outcome o = await_call(other_call, other_call.async_call("x", 1, limit));
        EXPECT_EQ(o.error, QUOR_ERR_NONE_) << get_err_str(o.error);
    }
    ASSERT_TRUE(wait_until([] { return heard_of("teardown_witness"); }, 15.0));
    stub.go_on.open();

    const Outcome a = await_call(call, held);
    EXPECT_EQ(a.error, QUOR_ERR_NONE_) << get_err_str(a.error);
    EXPECT_EQ(a.bytes, "late");
    EXPECT_TRUE(stub.held.load());
    EXPECT_TRUE(wait_until([&] { return !proxy.is_connected(); })) << "the stub did not close";
    EXPECT_TRUE(disconnect({&other_proxy}, other));
}

// A handler that stops its stub and starts it again on a free port.
class Restarting_call : public Watched_stub, public Stub_call {
public:
    Restarting_call() : Stub_call(call_code, 16) {}
    Counter restarted;
    std::atomic<Error> start_result{1};
    std::atomic<Port> new_port{0};

private:
    Error on_call(Address, const void*, Pksize, void* _out, Pksize* _out_size, double, double) override {
        stop();
        Port port = 0;
        start_result = start("", &port);
        new_port = port;
        restarted.add();
        return answer("again", _out, _out_size);
    }
};

// The ports the processor routes to _stub.
std::vector<Port> ports_of(const Stub& _stub) {
    std::shared_lock<std::shared_mutex> registry(gp_processor->mutex_01);
    std::vector<Port> ports;
    for (const auto& entry : gp_processor->local_stubes)
        if (entry.second == &_stub) ports.push_back(entry.first);
    return ports;
}

// The stop's pending teardown is carried out before the new start, not after the handler: else
// it would take down the new registration and leave the old port routed to the stub.
TEST_F(Library, StubRestartedInsideTheHandlerThatStoppedItIsRegisteredOnce) {
    Restarting_call stub;
    Proxy proxy, again;
    Proxy_call call(call_code, proxy), call_again(call_code, again);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(proxy, stub, port));
    Pksize size = 0;
    call.await_return(call.async_call("a", 1, limit), nullptr, &size, nullptr);  // its connection closed
    ASSERT_TRUE(stub.restarted.wait_for(1));
    ASSERT_EQ(stub.start_result.load(), QUOR_ERR_NONE_);
    const Port new_port = stub.new_port;
    ASSERT_TRUE(connect(again, stub, new_port));
    EXPECT_TRUE(stub.is_started());
    EXPECT_EQ(ports_of(stub), std::vector<Port>{new_port});
    EXPECT_TRUE(disconnect({&proxy, &again}, stub));
    EXPECT_EQ(stub.stop(), QUOR_ERR_NONE_);
}

// A proxy that stops itself inside its first on_connect and starts again at once, as a stub
// may do inside the handler that stopped it.
class Restarting_proxy : public Proxy_call {
public:
    Restarting_proxy() : Proxy_call(call_code) {}
    std::string url;
    Counter connects;
    Counter restarted;
    std::atomic<Error> start_result{1};

private:
    void on_connect() override {
        connects.add();
        if (connects.value() != 1) return;
        stop();
        start_result = start(url.c_str());
        restarted.add();
    }
};

class Answering_stub : public Watched_stub, public Stub_call {
public:
    Answering_stub() : Stub_call(call_code, 16) {}

private:
    Error on_call(Address, const void*, Pksize, void* _out, Pksize* _out_size, double, double) override {
        return answer("ok", _out, _out_size);
    }
};

// The proxies the processor routes to _proxy.
size_t routes_to(const Proxy& _proxy) {
    std::shared_lock<std::shared_mutex> registry(gp_processor->mutex_01);
    size_t n = 0;
    for (const auto& entry : gp_processor->remote_stubes)
        n += entry.second == &_proxy;
    return n;
}

// As for a stub: the pending teardown is carried out before the new start, which then counts
// as a start of a proxy that is not created.
TEST_F(Library, ProxyRestartedInsideTheHandlerThatStoppedItConnectsAgain) {
    Answering_stub stub;
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    Restarting_proxy proxy;
    proxy.url = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(proxy.start(proxy.url.c_str()), QUOR_ERR_NONE_);
    ASSERT_TRUE(proxy.restarted.wait_for(1, 15.0));
    EXPECT_EQ(proxy.start_result.load(), QUOR_ERR_NONE_) << get_err_str(proxy.start_result);
    EXPECT_TRUE(proxy.is_started());
    ASSERT_TRUE(proxy.connects.wait_for(2, 15.0)) << "the restarted proxy did not connect again";
    ASSERT_TRUE(wait_until([&] { return proxy.is_connected(); }));
    EXPECT_EQ(await_call(proxy, proxy.async_call("a", 1, limit)).bytes, "ok");
    EXPECT_EQ(routes_to(proxy), 1u);
    EXPECT_TRUE(disconnect({&proxy}, stub));
}

// Objects that delete themselves inside their own handler. The watch outlives them.
class Self_deleting_call : public Watched_stub, public Stub_call {
public:
    explicit Self_deleting_call(Watch& _watch) : Stub_call(call_code, 16), watch_(_watch) {}

private:
    Error on_call(Address, const void*, Pksize, void* _out, Pksize* _out_size, double, double) override {
        Watch& watch = watch_;
        watch.entered.add();
        watch.await_second();
        delete this;
        watch.done.add();
        return answer("first", _out, _out_size);
    }
    Watch& watch_;
};

class Self_deleting_callback : public Proxy_callback {
public:
    explicit Self_deleting_callback(Watch& _watch) : Proxy_callback(callback_code, 16), watch_(_watch) {}

private:
    Error on_callback(const void*, Pksize, void* _out, Pksize* _out_size, double, double) override {
        Watch& watch = watch_;
        watch.entered.add();
        watch.await_second();
        delete this;
        watch.done.add();
        return answer("first", _out, _out_size);
    }
    Watch& watch_;
};

// A deleted stub closes at once, so its callers end with the answer if it left in time, or
// with the lost connection; never by their limit.
TEST_F(Library, StubDeletedInsideItsOwnCallHandler) {
    for (const bool second : {false, true}) {
        SCOPED_TRACE(second ? "a second call waits behind the handler" : "alone");
        Watch watch;
        auto* stub = new Self_deleting_call(watch);
        Proxy proxy;
        Proxy_call call(call_code, proxy);
        const Port port = start_stub(*stub);
        ASSERT_NE(port, 0);
        ASSERT_TRUE(connect(proxy, *stub, port));
        wait_handlers_done(static_cast<Stub*>(stub));  // its on_connect, as for the proxy below
        watch.hold_for_second = second;
        watch.lane = {port, call_code, QUOR_TRANSACTION_CALL_};

        Promise_ first = call.async_call("a", 1, limit);
        Promise_ next = nullptr;
        if (second) {
            ASSERT_TRUE(watch.entered.wait_for(1));
            next = call.async_call("b", 1, limit);
        }
        ASSERT_TRUE(watch.done.wait_for(1)) << "the destructor did not return inside the handler";
        EXPECT_EQ(watch.second_waited.load(), second);
        const Outcome a = await_call(call, first);
        if (a.error == QUOR_ERR_NONE_) {
            EXPECT_EQ(a.bytes, "first");
        } else {
            EXPECT_EQ(a.error, QUOR_ERR_DISCONNECTED_TCP_) << get_err_str(a.error);
        }
        if (second) {
            const Outcome b = await_call(call, next);
            EXPECT_NE(b.error, QUOR_ERR_NONE_);
            EXPECT_NE(b.error, QUOR_ERR_LOCAL_TIMEOUT_);
        }
        EXPECT_EQ(watch.entered.value(), 1u) << "a call reached the deleted stub";
        EXPECT_TRUE(wait_until([&] { return !proxy.is_connected(); }));
    }
}

// The stub's waits are not ended by a lost proxy connection, so they end with the answer, an
// error, or their (short) limit.
TEST_F(Library, ProxyDeletedInsideItsOwnCallbackHandler) {
    Asking_stub stub;
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    for (const bool second : {false, true}) {
        SCOPED_TRACE(second ? "a second callback waits behind the handler" : "alone");
        Watch watch;
        auto* proxy = new Self_deleting_callback(watch);
        Booked_proxy booked;
        ASSERT_TRUE(connect(*proxy, stub, port, "p", "127.0.0.1", &booked));
        // The proxy reports connected just before its on_connect runs; a delete inside the
        // callback handler while on_connect still runs on another thread would destroy the
        // object under it, which no application may do.
        wait_handlers_done(static_cast<Proxy*>(proxy));
        Address me, it;
        ASSERT_EQ(proxy->get_address(&me, &it), QUOR_ERR_NONE_);
        watch.lane = {me.port, callback_code, QUOR_TRANSACTION_CALLBACK_};
        watch.hold_for_second = second;
        if (second) msg_processing_by_serial_alone(watch.lane);

        Promise_ first = stub.async_callback(booked.addr, "a", 1, 2.0);
        Promise_ next = nullptr;
        if (second) {
            ASSERT_TRUE(watch.entered.wait_for(1));
            next = stub.async_callback(booked.addr, "b", 1, 2.0);
        }
        ASSERT_TRUE(watch.done.wait_for(1)) << "the destructor did not return inside the handler";
        EXPECT_EQ(watch.second_waited.load(), second);
        const Outcome a = await_callback(stub, first);
        if (a.error == QUOR_ERR_NONE_) {
            EXPECT_EQ(a.bytes, "first");
        }
        if (second) {
            EXPECT_NE(await_callback(stub, next).error, QUOR_ERR_NONE_);
        }
        EXPECT_EQ(watch.entered.value(), 1u) << "a callback reached the deleted proxy";
        EXPECT_TRUE(disconnect({}, stub, "p"));
        if (second) msg_processing_by_parallel(watch.lane);
    }
}

}  // namespace
}  // namespace endpoint_test
