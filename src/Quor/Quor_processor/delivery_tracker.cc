#include "delivery_tracker.hh"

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
        ++tracker_.handling_[object_];
    }
    tl_handling = this;
}

Delivery_tracker::Handling::~Handling() {
    tl_handling = outer_;
    {
        std::lock_guard<std::mutex> lock(tracker_.mtx_);
        auto it = tracker_.handling_.find(object_);
        if (it != tracker_.handling_.end() && --it->second == 0) tracker_.handling_.erase(it);
    }
    tracker_.idle_.notify_all();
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
    idle_.wait(lock, [&] {
        auto it = handling_.find(_object);
        return it == handling_.end() || it->second <= own;
    });
}

}  // namespace Quor36
