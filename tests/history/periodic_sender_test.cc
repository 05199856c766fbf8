// The periodic sender: never early, stops from inside its own call and from the sent
// function's destructor path, stops at once instead of after an interval, and stops in two
// steps so that the signal can be given under a lock the sent function needs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <Quor/SDK/Sync/periodic_sender.hh>

namespace {

using namespace Quor36;
using Clock_t = std::chrono::steady_clock;

constexpr auto c_generous = std::chrono::seconds(10);

// A count that tests can wait on.
struct Counter {
    std::mutex m;
    std::condition_variable cv;
    int n = 0;

    void bump() {
        std::lock_guard<std::mutex> lock(m);
        ++n;
        cv.notify_all();
    }
    bool wait_for_at_least(int _n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, c_generous, [&] { return n >= _n; });
    }
    int get() {
        std::lock_guard<std::mutex> lock(m);
        return n;
    }
};

TEST(PeriodicSender, NeverEarlyAndSilentAfterStop) {
    constexpr double interval = 0.02;
    Counter calls;
    Periodic_sender sender([&] { calls.bump(); });
    EXPECT_FALSE(sender.is_running());
    const auto started = Clock_t::now();
    ASSERT_TRUE(sender.start(interval));
    EXPECT_TRUE(sender.is_running());
    ASSERT_TRUE(calls.wait_for_at_least(10));
    // On an absolute schedule the tenth call cannot come before ten intervals have passed.
    EXPECT_GE(Clock_t::now() - started, std::chrono::duration<double>(10 * interval));
    sender.stop();
    EXPECT_FALSE(sender.is_running());
    const int at_stop = calls.get();
    std::this_thread::sleep_for(std::chrono::duration<double>(5 * interval));
    EXPECT_EQ(calls.get(), at_stop) << "no call after the stop returned";
}

TEST(PeriodicSender, RefusesIntervalsThatAreNotPositiveAndFinite) {
    Periodic_sender sender([] {});
    for (double bad :
         {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(sender.start(bad)) << bad;
        EXPECT_FALSE(sender.is_running());
    }
}

TEST(PeriodicSender, StopsAtOnceInsteadOfAfterTheInterval) {
    Counter calls;
    Periodic_sender sender([&] { calls.bump(); });
    ASSERT_TRUE(sender.start(3600));
    auto stopped = std::async(std::launch::async, [&] { sender.stop(); });
    // A stop that slept out its interval would take an hour and fail here.
    ASSERT_EQ(stopped.wait_for(c_generous), std::future_status::ready);
    EXPECT_EQ(calls.get(), 0);

    // The same for a schedule replaced by another, and for the destructor.
    auto other = std::make_unique<Periodic_sender>([&] { calls.bump(); });
    ASSERT_TRUE(other->start(3600));
    ASSERT_TRUE(other->start(3600));
    auto destroyed = std::async(std::launch::async, [&] { other.reset(); });
    ASSERT_EQ(destroyed.wait_for(c_generous), std::future_status::ready);
    EXPECT_EQ(calls.get(), 0);
}

TEST(PeriodicSender, StopFromInsideItsOwnCall) {
    Counter calls;
    Periodic_sender* self = nullptr;
    Periodic_sender sender([&] {
        calls.bump();
        if (calls.get() == 3) self->stop();  // would join its own thread if it did not detach
    });
    self = &sender;
    ASSERT_TRUE(sender.start(0.005));
    ASSERT_TRUE(calls.wait_for_at_least(3));
    // is_running turns false inside the third call; no call may follow it.
    for (auto until = Clock_t::now() + c_generous; sender.is_running() && Clock_t::now() < until;)
        std::this_thread::yield();
    EXPECT_FALSE(sender.is_running());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.get(), 3);
    sender.join();  // nothing left to join: returns at once
}

TEST(PeriodicSender, DestroyedFromInsideItsOwnCall) {
    // Everything the sender thread touches lives on the heap, owned by the call itself: the
    // thread finishes on its own after the test has moved on.
    struct Shared {
        Counter calls;
        std::atomic<bool> deleted{false};
        Periodic_sender* holder = nullptr;
        std::promise<void> done;
    };
    auto shared = std::make_shared<Shared>();
    // The sender goes away while its own thread is inside the call, as it does when its
    // object is destroyed from inside its timer handler.
    shared->holder = new Periodic_sender([shared] {
        shared->calls.bump();
        if (shared->deleted.exchange(true)) return;
        delete shared->holder;
        shared->done.set_value();
    });
    ASSERT_TRUE(shared->holder->start(0.005));
    ASSERT_EQ(shared->done.get_future().wait_for(c_generous), std::future_status::ready);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(shared->calls.get(), 1) << "no call after the destruction";
}

// The registry case: the stop is signalled while a lock that the sent function takes is held
// (and the call already waits for it); the join comes after the lock is let go.
TEST(PeriodicSender, SignalUnderTheLockJoinAfterIt) {
    std::mutex registry;
    Counter calls;
    std::atomic<bool> in_call{false};
    Periodic_sender sender([&] {
        in_call = true;
        std::lock_guard<std::mutex> lock(registry);
        calls.bump();
    });
    std::unique_lock<std::mutex> held(registry);
    ASSERT_TRUE(sender.start(0.005));
    for (auto until = Clock_t::now() + c_generous; !in_call && Clock_t::now() < until;)
        std::this_thread::yield();
    ASSERT_TRUE(in_call) << "a call is waiting for the held lock";

    auto signalled = std::async(std::launch::async, [&] { sender.request_stop(); });
    ASSERT_EQ(signalled.wait_for(c_generous), std::future_status::ready) << "the signal never waits";
    EXPECT_FALSE(sender.is_running());
    held.unlock();
    sender.join();
    EXPECT_EQ(calls.get(), 1) << "the call in progress ends; no other begins";
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(calls.get(), 1);
}

TEST(PeriodicSender, RestartsAfterAStopAndReplacesARunningSchedule) {
    Counter calls;
    Periodic_sender sender([&] { calls.bump(); });
    ASSERT_TRUE(sender.start(0.005));
    ASSERT_TRUE(calls.wait_for_at_least(2));
    sender.stop();
    const int after_first = calls.get();
    ASSERT_TRUE(sender.start(3600));
    ASSERT_TRUE(sender.start(0.005));  // replaces the hour-long one without waiting for it
    ASSERT_TRUE(calls.wait_for_at_least(after_first + 2));
    sender.stop();
}

}  // namespace
