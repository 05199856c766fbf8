// A condition variable with its mutex. It keeps no flag: whoever uses it keeps the predicate.
#pragma once

#include <condition_variable>
#include <mutex>

#include "vd_clock.hh"

namespace Vandrel {

struct VD_event {
    std::condition_variable condition;
    std::mutex mutex;
};

// Waits once, without predicate or limit: any wake-up returns.
inline void vd_wait_condition(VD_event& _event) {
    std::unique_lock<std::mutex> lock(_event.mutex);
    _event.condition.wait(lock);
}

// Waits once for at most _limit seconds. A wake-up before the time is up returns no_timeout
// whatever its cause.
inline std::cv_status vd_wait_condition_for(VD_event& _event, double _limit) {
    std::unique_lock<std::mutex> lock(_event.mutex);
    return _event.condition.wait_for(lock, vd_nanoseconds(_limit));
}

}  // namespace Vandrel
