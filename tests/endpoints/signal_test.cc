// The signal pattern: the stub's verdict goes back before on_signal runs.
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/SDK/Stub/_stub.hh>
#include <Quor/SDK/endpoint_access.hh>

#include "endpoint_fixture.hh"

namespace endpoint_test {
namespace {

// The same code on the stub's Checked_signal and the proxy's Delegating_signal routes one to the
// other.
constexpr Msg_code signal_code = 10;

// Refuses the payload "bad" with 5; books every payload it checks.
Error check_signal(Stub_signal* _signal, Address, void* _buf, Pksize _size, double, double);

class Checked_signal : public Stub_signal {
public:
    explicit Checked_signal(const Stub& _stub)
        : Stub(_stub), Stub_signal(signal_code, _stub, &check_signal) {}

    Counter checked;
    Counter signalled;
    std::atomic<int> bad_signals{0};
    std::atomic<bool> slow_signal_ended{false};
    Gate slow_may_end;

private:
    void on_signal(Address, const void* _buf, Pksize _size, double) override {
        const std::string payload(static_cast<const char*>(_buf), _size);
        if (payload == "bad") ++bad_signals;
        if (payload == "slow") {
            // Holds "slow" until the test opens the gate, so the test can see the caller answered
            // while on_signal is still running.
            slow_may_end.wait();
            slow_signal_ended = true;
        }
        // Added last, so a test that waits on signalled sees bad_signals and slow_signal_ended
        // already set.
        signalled.add();
    }
};

Error check_signal(Stub_signal* _signal, Address, void* _buf, Pksize _size, double, double) {
    // The cast holds because only Checked_signal registers check_signal; each check is counted
    // before its verdict.
    static_cast<Checked_signal*>(_signal)->checked.add();
    // The payload is compared by its bytes and size, without a terminating NUL: "bad" gives
    // Error(5), anything else no error.
    return std::string(static_cast<const char*>(_buf), _size) == "bad" ? Error(5) : QUOR_ERR_NONE_;
}

class Delegating_signal : public Proxy_signal {
public:
    explicit Delegating_signal(const Proxy& _proxy) : Proxy(_proxy), Proxy_signal(signal_code, _proxy) {}
    Counter count;
    std::atomic<Msg_num> num{0};
    std::atomic<Error> error{0};

private:
    void on_return(Msg_num _num, Error _err, double) override {
        num = _num;
        error = _err;
        // Added after num and error are stored, so a waiter on count reads both.
        count.add();
    }
};

TEST_F(Library, SignalVerdictReachesTheCallerAndOnSignalRunsOnceEither) {
    Watched_stub stub;
    Checked_signal checked(stub);
    Proxy proxy;
    Delegating_signal signal(proxy);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(proxy, stub, port));

    // The stub's verdict 5 comes back as the call's result, yet on_signal still runs for the
    // refused payload.
    EXPECT_EQ(signal.signal("bad", 3, 5.0, nullptr), 5);
    ASSERT_TRUE(checked.signalled.wait_for(1));
    EXPECT_EQ(checked.bad_signals, 1);
    double time = -1;
    EXPECT_EQ(signal.signal("good", 4, 5.0, &time), QUOR_ERR_NONE_);
    EXPECT_GE(time, 0.0);
    ASSERT_TRUE(checked.signalled.wait_for(2));

    // The verdict leaves before on_signal runs: the caller is answered although on_signal
    // cannot end before the gate opens.
    EXPECT_EQ(signal.await_return(signal.async_signal("slow", 4, 5.0), nullptr), QUOR_ERR_NONE_);
    EXPECT_FALSE(checked.slow_signal_ended) << "signal returned only after on_signal ended";
    checked.slow_may_end.open();
    ASSERT_TRUE(checked.signalled.wait_for(3));

    Msg_num num = 0;
    // Delegating returns no error at once; the verdict 5 arrives later through on_return under the
    // same number.
    ASSERT_EQ(signal.delegate_signal(&num, "bad", 3, 5.0), QUOR_ERR_NONE_);
    ASSERT_TRUE(signal.count.wait_for(1));
    EXPECT_EQ(signal.num, num);
    EXPECT_EQ(signal.error, 5);
    ASSERT_TRUE(checked.signalled.wait_for(4));
    EXPECT_EQ(checked.bad_signals, 2);
    // Four payloads, each checked once: bad, good, slow, bad.
    EXPECT_EQ(checked.checked.value(), 4u);
    EXPECT_TRUE(disconnect({&proxy}, stub));
}

// A signal whose verdict cannot be sent (no connection has its sender's address) is checked
// but never reaches on_signal. Delivered as the processor would, with the registry held shared.
TEST_F(Library, NoOnSignalWhenTheVerdictCannotBeSent) {
    Watched_stub stub;
    Checked_signal checked(stub);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);

    Token token;
    token.alloc_header_force();
    ASSERT_EQ(token.alloc_data(4), QUOR_ERR_NONE_);
    std::memcpy(token.get_data(), "lost", 4);
    Packet* pkt = token.get_header_packet();
    pkt->initialize_packet(QUOR_LOCAL_HOST_, Vandrel::vd_clock(), 5.0);
    pkt->initialize_header(4, 1, EMsg::signal, signal_code, QUOR_ERR_NONE_);
    // The sender is port 1 on the local host, which no connection has, so the verdict has nowhere
    // to go.
    pkt->set_to_stub(Address(QUOR_LOCAL_HOST_, 1), Address(QUOR_LOCAL_HOST_, port));
    {
        std::shared_lock<std::shared_mutex> registry(gp_processor->mutex_01);
        // adapter_stub is called directly with the shared lock taken, as the processor would take
        // it for a delivery.
        Endpoint_access::impl(&stub)->adapter_stub(token);
    }
    // Freed here so that TearDown finds no block left.
    token.free();
    EXPECT_EQ(checked.checked.value(), 1u);
    // Read right after adapter_stub returns, with no wait: the payload was checked but on_signal
    // did not run.
    EXPECT_EQ(checked.signalled.value(), 0u);
}

}  // namespace
}  // namespace endpoint_test
