/*
 * Exercises the processor's message pump, which routes queued messages to a stub either on its own
 * listener threads or, when it has none, on whichever thread calls dispatch_message. The Pump
 * fixture builds a Quor_processor directly, registers a Route_recorder as the stub at stub_port
 * and pushes messages through eproc_send. The recorder notes each message number and whether a
 * listener thread delivered it. Tests cover one step per dispatch, idle waiting, shutdown, arrival
 * order with one listener or in a serial lane, a slow handler beside others, and release of queued
 * messages on destruction.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor36/quor_serial_parallel.hh>

#include "fake_endpoints.hh"
#include "support/leak_check.hh"

namespace {

using namespace Quor36;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point _start) {
    return std::chrono::duration<double>(Clock::now() - _start).count();
}

constexpr Port stub_port = 5;

// Records what the pump delivers to the stub at stub_port, and lets a test wait for a count.
class Route_recorder {
public:
    void operator()(Token _token) {
        // Asked outside the lock: it describes the thread running the handler, not anything
        // guarded by mtx_.
        const bool listener = gp_processor->is_listen_thread();
        std::lock_guard<std::mutex> lock(mtx_);
        routed_.push_back(_token.get_header_packet()->header.num);
        on_listener_.push_back(listener);
        cv_.notify_all();
    }
    bool wait_for(size_t _count) {
        std::unique_lock<std::mutex> lock(mtx_);
        // Bounded at 20 s, so a lost message makes wait_for return false and the ASSERT fail
        // instead of hanging the test.
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return routed_.size() >= _count; });
    }
    std::vector<Msg_num> routed() {
        std::lock_guard<std::mutex> lock(mtx_);
        return routed_;
    }
    std::vector<bool> on_listener() {
        std::lock_guard<std::mutex> lock(mtx_);
        return on_listener_;
    }

private:
    std::mutex mtx_;
    std::condition_variable cv_;
    std::vector<Msg_num> routed_;
    std::vector<bool> on_listener_;
};

class Pump : public quor_test::With_memory {
protected:
    void start(size_t _threads) {
        // Zero threads means the caller pumps; 16 and 1 are the call and UDP thresholds.
        // Constructing it also sets gp_processor, which dispatch_message uses.
        processor_ = new Quor_processor(_threads, 16, 1, QUOR_NAME_PORT_);
        processor_->local_stubes[stub_port] = quor_test::as_stub(&recorder_);
    }
    void TearDown() override {
        delete processor_;
        // Deleting the processor must also clear the global pointer.
        EXPECT_EQ(gp_processor, nullptr);
        With_memory::TearDown();
    }
    void push(Msg_num _num) {
        // event_shutdown has no call threshold of its own, so it is not refused after 16 waiting
        // messages as call would be.
        Token token = quor_test::make_message_to_stub(EMsg::event_shutdown, stub_port, 1, _num);
        ASSERT_EQ(processor_->eproc_send(token, 0), Quor_processor::success);
    }

    Route_recorder recorder_;
    // Declared after recorder_, so the recorder exists before the endpoints can forward a message
    // to it.
    quor_test::Fake_endpoints endpoints_{[this](void*, Token t) { recorder_(t); }};
    Quor_processor* processor_ = nullptr;
};

TEST_F(Pump, WithoutListenersOnlyDispatchMessageDelivers) {
    start(0);
    EXPECT_EQ(gp_processor, processor_);
    for (Msg_num n = 1; n <= 3; ++n)
        push(n);
    EXPECT_TRUE(recorder_.routed().empty());
    // Without an argument, one call routes one queued message: only message 1 arrives here.
    EXPECT_TRUE(dispatch_message());
    EXPECT_EQ(recorder_.routed(), (std::vector<Msg_num>{1}));
    EXPECT_TRUE(dispatch_message(1.0));
    EXPECT_TRUE(dispatch_message());
    EXPECT_EQ(recorder_.routed(), (std::vector<Msg_num>{1, 2, 3}));
    // The application's thread inside dispatch_message is not a listener thread.
    EXPECT_EQ(recorder_.on_listener(), (std::vector<bool>{false, false, false}));
    EXPECT_FALSE(processor_->is_listen_thread());
}

TEST_F(Pump, IdleDispatchWaitsItsTimeAndReturnsTrue) {
    start(0);
    const auto begin = Clock::now();
    // The queue is empty, so the call waits its full 0.1 s and still returns true: true means the
    // pump is running, not that a message was routed.
    EXPECT_TRUE(dispatch_message(0.1));
    const double waited = seconds_since(begin);
    EXPECT_GE(waited, 0.095);
    EXPECT_LT(waited, 5.0);
    EXPECT_TRUE(recorder_.routed().empty());
}

TEST_F(Pump, AfterShutdownEveryStepReturnsAtOnce) {
    start(0);
    push(1);  // still queued at shutdown: released by the destructor, not leaked
    processor_->proc_shutdown();
    const auto begin = Clock::now();
    EXPECT_FALSE(dispatch_message());
    EXPECT_FALSE(dispatch_message(10.0));
    EXPECT_EQ(processor_->listener(), QUOR_ERR_SHUTDOWN_);
    EXPECT_LT(seconds_since(begin), 1.0);
    EXPECT_TRUE(recorder_.routed().empty());
    // The one live block is message 1, still queued; TearDown's delete releases it.
    EXPECT_EQ(get_live_block_count(), 1u);
}

TEST(Pump_without_processor, DispatchIsFalse) {
    ASSERT_EQ(gp_processor, nullptr);
    EXPECT_FALSE(dispatch_message());
    EXPECT_FALSE(dispatch_message(0.01));
}

TEST_F(Pump, ListenerThreadsDeliverEverythingOnce) {
    start(8);
    EXPECT_FALSE(processor_->is_listen_thread());
    // Sender s pushes numbers s*500+1 through s*500+500, so sender 0 sends 1..500 and sender 1
    // sends 501..1000. A set of 1000 distinct numbers shows that none was lost.
    constexpr int senders = 2, per_sender = 500;
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s)
        threads.emplace_back([this, s] {
            for (int i = 0; i < per_sender; ++i)
                push(static_cast<Msg_num>(s * per_sender + i + 1));
        });
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(recorder_.wait_for(senders * per_sender));
    const auto routed = recorder_.routed();
    EXPECT_EQ(std::set<Msg_num>(routed.begin(), routed.end()).size(), size_t(senders * per_sender));
    for (bool on_listener : recorder_.on_listener())
        EXPECT_TRUE(on_listener);
}

TEST_F(Pump, OneListenerKeepsArrivalOrder) {
    start(1);
    for (Msg_num n = 1; n <= 50; ++n)
        push(n);
    ASSERT_TRUE(recorder_.wait_for(50));
    const auto routed = recorder_.routed();
    // Each position i must hold number i+1, the order of pushing.
    for (size_t i = 0; i < routed.size(); ++i)
        EXPECT_EQ(routed[i], i + 1);
}

// Every idle listener waits in the queue, yet a message joins its lane before the next one
// leaves the queue: a serial method sees its messages in arrival order on many listeners, and
// while messages of another method run beside them.
TEST_F(Pump, ManyListenersKeepArrivalOrderInALane) {
    std::mutex mutex;
    std::vector<Msg_num> serial_order;
    std::atomic<int> handled{0};
    quor_test::Fake_endpoints ordered([&](void*, Token t) {
        const Packet* pkt = t.get_header_packet();
        if (pkt->header.code == 1) {
            std::lock_guard<std::mutex> lock(mutex);
            serial_order.push_back(pkt->header.num);
        }
        ++handled;
    });
    start(8);
    // Code 1 of stub_port becomes a serial lane; code 2 stays parallel and runs beside it.
    msg_processing_by_serial_alone(Msg_addr{stub_port, 1, QUOR_TRANSACTION_CALL_});
    constexpr int count = 2000;
    for (int i = 1; i <= count; ++i) {
        // Every third i uses code 2, which is 666 of the 2000 and leaves 1334 code-1 messages for
        // serial_order.
        Token token = quor_test::make_message_to_stub(EMsg::call, stub_port, i % 3 == 0 ? 2 : 1,
                                                      static_cast<Msg_num>(i));
        ASSERT_EQ(processor_->eproc_send(token, 0), Quor_processor::success);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (handled.load() < count && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(handled.load(), count);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(serial_order.size(), size_t(count - count / 3));
    for (size_t i = 1; i < serial_order.size(); ++i)
        ASSERT_LT(serial_order[i - 1], serial_order[i]) << "at " << i;
}

// Destinations are chosen one message at a time, but a handler that takes long must not hold
// the others up: the pump releases serial_lock before the handler runs.
TEST_F(Pump, SlowHandlerDoesNotBlockOtherListeners) {
    std::mutex gate;
    // The test thread holds gate from the start, so the handler of message 1 blocks until
    // closed.unlock() further down.
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<int> done{0};
    quor_test::Fake_endpoints gated([&](void*, Token t) {
        // The lock_guard lives only for the if statement: it waits for gate and lets it go at
        // once.
        if (t.get_header_packet()->header.num == 1) std::lock_guard<std::mutex> wait_for_gate(gate);
        ++done;
    });
    start(2);
    push(1);  // blocks its listener until the gate opens
    push(2);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (done.load() < 1 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // One done means message 2 finished on the second listener while message 1 still waits at the
    // gate.
    EXPECT_EQ(done.load(), 1);  // message 2 went through on the other listener
    closed.unlock();
    while (done.load() < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(done.load(), 2);
}

TEST_F(Pump, DestructionReleasesWhatIsStillQueued) {
    start(0);
    for (Msg_num n = 1; n <= 5; ++n)
        push(n);
    // One block per queued message, none routed yet since no listener runs.
    EXPECT_EQ(get_live_block_count(), 5u);
    delete processor_;
    // Cleared so that TearDown's delete of a null pointer does nothing.
    processor_ = nullptr;
    EXPECT_EQ(get_live_block_count(), 0u);
    EXPECT_EQ(gp_processor, nullptr);
}

}  // namespace
