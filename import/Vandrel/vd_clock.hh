// The library's one clock: steady, nanosecond resolution.
#pragma once

#include <chrono>

namespace Vandrel {

using vd_clock_t = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

// The zero time point of the clock.
constexpr vd_clock_t zclk{};

inline vd_clock_t vd_clock() {
    return std::chrono::steady_clock::now();
}

// Seconds from _from to _to (negative when _to lies before _from).
inline double vd_seconds_between(const vd_clock_t& _from, const vd_clock_t& _to) {
    return std::chrono::duration<double>(_to - _from).count();
}

// Seconds as whole nanoseconds, truncated toward zero and clamped to what a duration holds,
// so that a huge limit waits as long as possible instead of overflowing into the past.
inline std::chrono::nanoseconds vd_nanoseconds(double _seconds) {
    constexpr double max_ns = 9.0e18;  // below INT64_MAX, about 285 years
    double ns = _seconds * 1e9;
    if (!(ns > 0)) return std::chrono::nanoseconds(0);
    if (ns >= max_ns) return std::chrono::nanoseconds(static_cast<int64_t>(max_ns));
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace Vandrel
