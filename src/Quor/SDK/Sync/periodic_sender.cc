#include "periodic_sender.hh"

#include <cmath>
#include <system_error>
#include <utility>

#include <Vandrel/vd_clock.hh>

namespace Quor36 {

// What a sender thread shares with the Periodic_sender. The thread holds its own reference,
// so a thread detached by a join on itself never touches the Periodic_sender again.
struct Periodic_sender::Schedule {
    Schedule(Send _send, double _interval, const Periodic_sender* _owner)
        : send(std::move(_send)), step(Vandrel::vd_nanoseconds(_interval)), owner(_owner) {}

    const Send send;
    const std::chrono::nanoseconds step;
    const Periodic_sender* const owner;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;      // under mutex
    bool finished = false;  // under mutex: the thread is past its last call
};

namespace {

// The sender whose schedule the calling thread runs, if any: a join from inside the sent
// function must neither join nor wait for its own thread.
thread_local const void* tl_running_for = nullptr;

Vandrel::vd_clock_t later(Vandrel::vd_clock_t _at, std::chrono::nanoseconds _step) {
    const auto room = Vandrel::vd_clock_t::max() - _at;
    return room <= _step ? Vandrel::vd_clock_t::max() : _at + _step;
}

}  // namespace

void Periodic_sender::run(std::shared_ptr<Schedule> _schedule) {
    Schedule& s = *_schedule;
    tl_running_for = s.owner;
    std::unique_lock<std::mutex> lock(s.mutex);
    Vandrel::vd_clock_t next = Vandrel::vd_clock();
    for (;;) {
        next = later(next, s.step);
        if (s.wake.wait_until(lock, next, [&] { return s.stop; })) break;
        lock.unlock();
        s.send();
        lock.lock();
    }
    s.finished = true;
}

bool Periodic_sender::start(double _interval) {
    if (!(_interval > 0) || !std::isfinite(_interval)) return false;
    auto schedule = std::make_shared<Schedule>(send_, _interval, this);
    std::lock_guard<std::mutex> lock(mutex_);
    request_stop_locked();
    join_finished_locked();
    try {
        current_thread_ = std::thread(&Periodic_sender::run, schedule);
    } catch (const std::system_error&) {
        return false;
    }
    current_ = std::move(schedule);
    return true;
}

void Periodic_sender::request_stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    request_stop_locked();
}

void Periodic_sender::request_stop_locked() {
    if (current_ == nullptr) return;
    {
        std::lock_guard<std::mutex> slock(current_->mutex);
        current_->stop = true;
        current_->wake.notify_all();
    }
    stopped_.push_back(Stopped{std::move(current_), std::move(current_thread_)});
    current_ = nullptr;
}

// Joins the stopped threads that are already past their last call: the join returns at once.
void Periodic_sender::join_finished_locked() {
    for (auto it = stopped_.begin(); it != stopped_.end();) {
        bool finished = false;
        {
            std::lock_guard<std::mutex> slock(it->schedule->mutex);
            finished = it->schedule->finished;
        }
        if (finished && it->thread.get_id() != std::this_thread::get_id()) {
            it->thread.join();
            it = stopped_.erase(it);
        } else {
            ++it;
        }
    }
}

void Periodic_sender::join() {
    std::vector<Stopped> mine;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mine.swap(stopped_);
        ++joining_;
    }
    for (Stopped& s : mine) {
        if (s.thread.get_id() == std::this_thread::get_id()) {
            s.thread.detach();
        } else {
            s.thread.join();
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    --joining_;
    joined_.notify_all();
    // A sender thread must not wait for another joiner: that joiner may be waiting for it.
    if (tl_running_for != this) joined_.wait(lock, [&] { return joining_ == 0; });
}

bool Periodic_sender::is_running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_ != nullptr;
}

}  // namespace Quor36
