/*
 * Counts arrivals and keeps only the latest under one mutex. put raises the count, replaces the
 * newest and wakes the waiters, and wait_for sleeps until the count reaches its target.
 */
#include <Quor36/Sample/sample_inbox.hh>

#include <chrono>
#include <utility>

namespace Quor36 {

void Sample_inbox::put(Sample_arrival _arrival) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        newest_ = std::move(_arrival);
    }
    arrived_.notify_all();
}

unsigned Sample_inbox::count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

Sample_arrival Sample_inbox::newest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return newest_;
}

bool Sample_inbox::wait_for(unsigned _count, double _seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count only grows, so a target already reached (or zero) returns true at once without
    // waiting.
    return arrived_.wait_for(lock, std::chrono::duration<double>(_seconds), [&] { return count_ >= _count; });
}

}  // namespace Quor36
