#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <Quor/Quor_processor/timer_schedule.hh>

namespace {

using Clock = std::chrono::steady_clock;
using Quor36::run_timer_schedule;

struct Run {
    size_t task;
    double at;  // seconds since the schedule started
};

class Schedule_log {
public:
    explicit Schedule_log(size_t _stop_after) : stop_after_(_stop_after) {}
    std::function<void()> task(size_t _index, double _busy_first_time = 0) {
        return [this, _index, _busy_first_time] {
            const double at = std::chrono::duration<double>(Clock::now() - start).count();
            bool first;
            {
                std::lock_guard<std::mutex> lock(mtx_);
                first =
                    std::none_of(runs_.begin(), runs_.end(), [&](const Run& r) { return r.task == _index; });
                runs_.push_back({_index, at});
                if (runs_.size() >= stop_after_) run = false;
            }
            if (first && _busy_first_time > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(_busy_first_time));
        };
    }
    std::vector<Run> runs() {
        std::lock_guard<std::mutex> lock(mtx_);
        return runs_;
    }

    std::atomic<bool> run{true};
    Clock::time_point start = Clock::now();

private:
    std::mutex mtx_;
    std::vector<Run> runs_;
    size_t stop_after_;
};

// Four tasks, a tenth of a second apart; the second one overruns by a quarter second once.
// The tasks keep their order, the two after the slow one run at once to catch up, and the
// schedule as a whole does not shift.
TEST(Timer_schedule, KeepsOrderAndDoesNotDriftAfterASlowTask) {
    constexpr double tick = 0.1;
    Schedule_log log(16);
    const std::vector<std::function<void()>> tasks = {log.task(0), log.task(1, 0.25), log.task(2),
                                                      log.task(3)};
    log.start = Clock::now();
    run_timer_schedule(4 * tick, tasks, log.run);

    const auto runs = log.runs();
    ASSERT_EQ(runs.size(), 16u);
    for (size_t k = 0; k < runs.size(); ++k) {
        EXPECT_EQ(runs[k].task, k % 4) << "run " << k;
        EXPECT_GE(runs[k].at, (k + 1) * tick - 0.005) << "run " << k << " came early";
    }
    // Runs 2 and 3 were due at 0.3 and 0.4 s but task 1 held the thread until about 0.45 s.
    EXPECT_GE(runs[2].at, 0.2 + 0.25 - 0.005);
    EXPECT_LT(runs[3].at - runs[2].at, 0.05);
    // The last run is due at 1.6 s: a schedule that drifted by the overrun would put it at 1.85.
    EXPECT_LT(runs[15].at, 16 * tick + 0.2);
}

TEST(Timer_schedule, StopsWithinATick) {
    std::atomic<bool> run{true};
    std::atomic<int> count{0};
    const std::vector<std::function<void()>> tasks(4, [&] { ++count; });
    std::thread timer([&] { run_timer_schedule(1.0, tasks, run); });
    while (count.load() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto stop_at = Clock::now();
    run = false;
    timer.join();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - stop_at).count(), 0.25 + 0.2);
}

}  // namespace
