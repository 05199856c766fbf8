// Which stubs and proxies have a message being handled right now, and on which threads.
// Stopping or destroying an object waits until none of its handlers runs on another thread,
// so that no handler runs on an object its owner has stopped, and no adapter touches an object
// that is being deleted. Messages that merely wait in a serial lane are not counted: they are
// looked up again before they are handled, and a stopped object gets none of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace Quor36 {

class Delivery_tracker {
public:
    // Waits until no thread other than the calling one is handling a message for _object.
    void wait_idle(const void* _object);
    // The same, except inside the handling of a message for _object, where it waits for
    // nothing: a handler that stops or deletes its own object cannot wait for itself, and what
    // waits behind it is refused once the object has stopped.
    void wait_for_others(const void* _object) {
        if (!handled_here(_object)) wait_idle(_object);
    }
    // Whether the calling thread is inside the handling of a message for _object (one of its
    // handlers, possibly with other pump steps nested inside).
    static bool handled_here(const void* _object);
    // Whether the calling thread is inside the handling of any message.
    static bool in_delivery();

    // Marks the calling thread as handling a message for _object while it lives. Begun under
    // the registry hold that routed the message, so that a stop, which takes the registry
    // exclusively, finds every handling that has begun and lets no other begin.
    class Handling {
    public:
        Handling(Delivery_tracker& _tracker, const void* _object);
        ~Handling();
        Handling(const Handling&) = delete;
        Handling& operator=(const Handling&) = delete;
        const void* object() const { return object_; }
        const Handling* outer() const { return outer_; }

    private:
        Delivery_tracker& tracker_;
        const void* object_;
        const Handling* outer_;
        int mark_;  // the calling thread's mark that holds object_; -1: the list under mtx_
    };

private:
    // Every handled message passes here twice, so the common case takes no lock: a thread marks
    // what it handles in marks of its own, which only a stop reads, and the end of a handling
    // takes the lock only when a stop waits. A thread's marks are shared by every tracker; an
    // object belongs to one processor, so a tracker only ever looks for its own objects there.
    size_t handling_count(const void* _object);

    std::mutex mtx_;
    std::condition_variable idle_;
    // Handlings nested deeper than a thread's marks reach, under mtx_: an object and how many.
    std::vector<std::pair<const void*, int>> deep_;
    std::atomic<int> waiters_{0};  // threads inside wait_idle
};

}  // namespace Quor36
