// What the handlers of the sample interfaces received, kept for the application: a count of
// arrivals and the newest one, with a bounded wait for the count to reach a value.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include <Quor36/quor_error.hh>
#include <Quor36/quor_export.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

// One arrival, copied out of the handler's arguments (the library's buffers and the address's
// name are valid only during the handler).
struct Sample_arrival {
    std::string bytes;             // the payload; for a connection, the proxy's name
    Address from;                  // ip and port of the sender as the handler saw it; id is null
    Sync_model model = on_post;    // command and information: how it was sent
    double elapsed = 0;            // the age the handler was given, in seconds
    Error error = QUOR_ERR_NONE_;  // unlinks: why the link ended
};

// Thread safety: every operation may be called from any thread; handlers put, the application
// reads and waits.
class QUOR36_API Sample_inbox {
public:
    Sample_inbox() = default;
    Sample_inbox(const Sample_inbox&) = delete;
    Sample_inbox& operator=(const Sample_inbox&) = delete;

    // Counts _arrival and keeps it as the newest; wakes the waiters.
    void put(Sample_arrival _arrival);
    unsigned count();
    // The newest arrival; a default one when nothing arrived yet.
    Sample_arrival newest();
    // Blocks until at least _count arrivals were put or _seconds pass; true when they were.
    bool wait_for(unsigned _count, double _seconds);

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    unsigned count_ = 0;
    Sample_arrival newest_;
};

}  // namespace Quor36
