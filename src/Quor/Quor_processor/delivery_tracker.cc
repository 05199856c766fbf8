#include "delivery_tracker.hh"

namespace Quor36 {

namespace {
// The messages the calling thread is handling, innermost first (a handler may pump again).
thread_local const Delivery_tracker::Handling* tl_handling = nullptr;
}  // namespace

Delivery_tracker::Handling::Handling(const void* _object) : object_(_object), outer_(tl_handling) {
    tl_handling = this;
}

Delivery_tracker::Handling::~Handling() {
    tl_handling = outer_;
}

int Delivery_tracker::handled_here(const void* _object) {
    int count = 0;
    for (const Handling* h = tl_handling; h != nullptr; h = h->outer_)
        if (h->object_ == _object) ++count;
    return count;
}

void Delivery_tracker::begin(const void* _object) {
    std::lock_guard<std::mutex> lock(mtx_);
    ++pending_[_object];
}

void Delivery_tracker::end(const void* _object) {
    {
        std::lock_guard<std::mutex> lock(mtx_);
        auto it = pending_.find(_object);
        if (it == pending_.end()) return;
        if (--it->second == 0) pending_.erase(it);
    }
    idle_.notify_all();
}

void Delivery_tracker::wait_idle(const void* _object) {
    const int own = handled_here(_object);
    std::unique_lock<std::mutex> lock(mtx_);
    idle_.wait(lock, [&] {
        auto it = pending_.find(_object);
        return it == pending_.end() || it->second <= own;
    });
}

}  // namespace Quor36
