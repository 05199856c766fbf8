// The periodic sender keeps an absolute schedule: a call that overruns does not push the later
// calls back; the calls that fell due meanwhile follow at once. Takes a few seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <Quor/SDK/Sync/periodic_sender.hh>

namespace {

using namespace Quor36;
using Clock_t = std::chrono::steady_clock;

TEST(PeriodicSenderSchedule, AnOverrunDoesNotShiftLaterCalls) {
    constexpr double interval = 0.2;
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    Periodic_sender sender([&] {
        int n = 0;
        {
            std::lock_guard<std::mutex> lock(m);
            n = ++calls;
            cv.notify_all();
        }
        if (n == 1) std::this_thread::sleep_for(std::chrono::seconds(2));  // overruns ten intervals
    });
    const auto started = Clock_t::now();
    ASSERT_TRUE(sender.start(interval));
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= 10; }));
    }
    const double took = std::chrono::duration<double>(Clock_t::now() - started).count();
    sender.stop();
    // Absolute: the tenth call was due at 2.0 s and follows the overrun at once (about 2.2 s).
    // Relative to each call's end it would come at 2.2 + 9 * 0.2 = 4.0 s.
    EXPECT_GE(took, 10 * interval);
    EXPECT_LT(took, 3.2) << "later calls were shifted by the overrun";
}

}  // namespace
