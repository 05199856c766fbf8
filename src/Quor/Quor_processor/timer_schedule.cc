/*
 * Runs a round of tasks on the calling thread, one per tick, each after sleeping to a deadline
 * counted from the start.
 */
#include "timer_schedule.hh"

#include <thread>

#include <Vandrel/vd_clock.hh>

namespace Quor36 {

void run_timer_schedule(double _interval, const std::vector<std::function<void()>>& _tasks,
                        const std::atomic<bool>& _run) {
    if (_tasks.empty()) return;
    // For example, an interval of 1.0 and 4 tasks give 0.25-second ticks.
    const auto tick = Vandrel::vd_nanoseconds(_interval / double(_tasks.size()));
    auto deadline = Vandrel::vd_clock();
    for (size_t i = 0; _run.load(); ++i) {
        deadline += tick;
        std::this_thread::sleep_until(deadline);
        if (!_run.load()) break;
        _tasks[i % _tasks.size()]();
    }
}

}  // namespace Quor36
