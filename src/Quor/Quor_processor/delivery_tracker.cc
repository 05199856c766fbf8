#include "delivery_tracker.hh"

#include <algorithm>

namespace Quor36 {

namespace {
// The messages the calling thread is handling, innermost first (a handler may pump again).
thread_local const Delivery_tracker::Handling* tl_handling = nullptr;

int handled_on_this_thread(const void* _object) {
    int count = 0;
    for (const Delivery_tracker::Handling* h = tl_handling; h != nullptr; h = h->outer())
        if (h->object() == _object) ++count;
    return count;
}
}  // namespace

Delivery_tracker::Handling::Handling(Delivery_tracker& _tracker, const void* _object)
    : tracker_(_tracker), object_(_object), outer_(tl_handling) {
    {
        std::lock_guard<std::mutex> lock(tracker_.mtx_);
        auto& list = tracker_.handling_;
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& _e) { return _e.first == object_; });
        if (it != list.end()) {
            ++it->second;
        } else {
            list.emplace_back(object_, 1);
        }
    }
    tl_handling = this;
}

// A waiter counts itself in under the lock before it checks its condition, and the count here
// is read under the same lock after the change: a waiter is either woken or sees the change.
Delivery_tracker::Handling::~Handling() {
    tl_handling = outer_;
    bool someone_waits;
    {
        std::lock_guard<std::mutex> lock(tracker_.mtx_);
        auto& list = tracker_.handling_;
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& _e) { return _e.first == object_; });
        if (it != list.end() && --it->second == 0) {
            *it = list.back();
            list.pop_back();
        }
        someone_waits = tracker_.waiters_ > 0;
    }
    if (someone_waits) tracker_.idle_.notify_all();
}

bool Delivery_tracker::handled_here(const void* _object) {
    return handled_on_this_thread(_object) > 0;
}

bool Delivery_tracker::in_delivery() {
    return tl_handling != nullptr;
}

void Delivery_tracker::wait_idle(const void* _object) {
    const int own = handled_on_this_thread(_object);
    std::unique_lock<std::mutex> lock(mtx_);
    ++waiters_;
    idle_.wait(lock, [&] {
        auto it = std::find_if(handling_.begin(), handling_.end(),
                               [&](const auto& _e) { return _e.first == _object; });
        return it == handling_.end() || it->second <= own;
    });
    --waiters_;
}

}  // namespace Quor36
