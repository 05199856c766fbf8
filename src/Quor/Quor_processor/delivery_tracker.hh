// Which stubs and proxies have messages on their way to a handler: routed and waiting in a
// serial lane, or being handled right now. Stopping or destroying an object waits until none is
// left, so that no handler runs on an object its owner has stopped, and no adapter touches an
// object that is being deleted.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

namespace Quor36 {

class Delivery_tracker {
public:
    // A message for _object has been routed (begin) or is done with (end: handled or dropped).
    void begin(const void* _object);
    void end(const void* _object);
    // Waits until no message for _object is routed and not done with, not counting the ones
    // the calling thread is handling itself (a handler that stops its own object).
    void wait_idle(const void* _object);

    // Marks the calling thread as handling a message for _object while it lives.
    class Handling {
    public:
        explicit Handling(const void* _object);
        ~Handling();
        Handling(const Handling&) = delete;
        Handling& operator=(const Handling&) = delete;

    private:
        friend class Delivery_tracker;
        const void* object_;
        const Handling* outer_;
    };

private:
    // How many of the messages for _object the calling thread is handling.
    static int handled_here(const void* _object);

    std::mutex mtx_;
    std::condition_variable idle_;
    std::map<const void*, int> pending_;
};

}  // namespace Quor36
