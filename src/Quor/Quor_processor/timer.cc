// The processor's timer: the library's once-a-second chores, a quarter second apart.
#include <mutex>
#include <shared_mutex>

#include <Quor/INet_Relay/inet_relay.hh>
#include <Vandrel/vd_thread.hh>

#include "quor_processor.hh"
#include "timer_schedule.hh"

namespace Quor36 {

// Only one timer thread runs at a time: a call while timer_ is set returns at once, and the new
// thread runs timer with a one-second interval.
void Quor_processor::start_timer() {
    if (timer_.load() != nullptr) return;
    timer_run = true;
    timer_ = new std::thread(&Quor_processor::timer, this, 1.0);
}

// The run flag is cleared before the thread is taken, so the schedule loop stops within a tick.
// The exchange leaves timer_ null, so start_timer can start a new thread afterwards.
void Quor_processor::stop_timer() {
    timer_run = false;
    std::thread* thread = timer_.exchange(nullptr);
    Vandrel::vd_delete_join_thread(thread);
}

void Quor_processor::timer(double _interval) {
    // Wraps a member chore so that it runs with mutex_01 held exclusively for its whole length.
    auto exclusively = [this](void (Quor_processor::*_task)()) {
        return [this, _task] {
            std::unique_lock<std::shared_mutex> registry(mutex_01);
            (this->*_task)();
        };
    };
    // Four tasks share a one-second interval, so one runs every quarter second, in this order.
    const std::vector<std::function<void()>> tasks = {
        [] { inet_interval_event(); }, exclusively(&Quor_processor::countdown_remote_stubes_info),
        exclusively(&Quor_processor::broadcast_local_stubes_info),
        [this] { start_auto_proxy(); },  // takes the registry lock itself, around the resolver
    };
    run_timer_schedule(_interval, tasks, timer_run);
}

}  // namespace Quor36
