// Answers of delegated requests, handed from on_return (on a listener thread) to the thread that
// sent the request and waits for them by number.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include <Quor36/quor.hh>

namespace quor36_app {

struct Returned {
    Quor36::Error error = Quor36::QUOR_ERR_NONE_;
    std::string bytes;
    std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
};

// Seconds from _sent to the answer's arrival in on_return: the whole exchange, as the awaited
// forms report it (on_return's own elapsed time is the age of the answer's packet only).
inline double seconds_between(std::chrono::steady_clock::time_point _sent, const Returned& _returned) {
    return std::chrono::duration<double>(_returned.arrived - _sent).count();
}

class Return_box {
public:
    void put(Quor36::Msg_num _num, Returned _returned) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            returned_[_num] = std::move(_returned);
        }
        arrived_.notify_all();
    }

    // Takes the answer numbered _num, waiting at most _seconds for it; false when it did not come.
    // The answer may already be there: on_return can run before the sender reads the number.
    bool take(Quor36::Msg_num _num, double _seconds, Returned* _out_) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(_seconds);
        if (!arrived_.wait_until(lock, until, [&] { return returned_.count(_num) != 0; })) return false;
        *_out_ = std::move(returned_[_num]);
        returned_.erase(_num);
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<Quor36::Msg_num, Returned> returned_;
};

// The promise forms send on the calling thread and await on another one, as a promise allows:
// runs _await there and returns its result.
template <typename F>
auto on_another_thread(F _await) {
    return std::async(std::launch::async, _await).get();
}

}  // namespace quor36_app
