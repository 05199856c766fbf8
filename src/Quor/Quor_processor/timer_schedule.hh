// A fixed round of tasks on one thread: the interval is split into equal ticks, one task per
// tick, in order. Deadlines advance by whole ticks from the start, so the schedule does not
// drift with the time tasks take; after a task overruns, the following sleeps end at once
// until the schedule has caught up.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

namespace Quor36 {

// Runs until _run is false; ends within one tick plus the task in progress.
void run_timer_schedule(double _interval, const std::vector<std::function<void()>>& _tasks,
                        const std::atomic<bool>& _run);

}  // namespace Quor36
