// The blocking first-in first-out queue the processor is built on.
//
// Thread safety: any number of threads may push and receive; all state is under event.mutex.
// Ownership: the pipe holds what is pushed and hands it out by value; what is still queued at
// shutdown or destruction is not released by the pipe (its owner drains it with take_all).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "vd_event.hh"
#include "wake_batch.hh"

namespace Vandrel {

template <typename T>
class Nonshared_pipe {
public:
    enum Error : int {
        none = 0,
        success = 0,
        shutdown = 1,
        busy = 2,
        unknown = 3,
        canceled = 4,
        wait_timeout = 5,
    };

    explicit Nonshared_pipe(size_t _max_size) : max_size(_max_size) {}
    Nonshared_pipe(const Nonshared_pipe&) = delete;
    Nonshared_pipe& operator=(const Nonshared_pipe&) = delete;

    // Appends unless shut down or full. A threshold n admits a push while at most n elements
    // are queued, so the queue can reach n + 1. A threshold of 0 falls back to max_size, and
    // max_size 0 means unbounded. Wakes nobody.
    Error eproc_push(const T& _elem, size_t _min) {
        std::lock_guard<std::mutex> lock(event.mutex);
        return push_locked(_elem, _min);
    }

    // eproc_push, then wakes one waiting receiver when it succeeded or found the queue full (a
    // full queue needs its receivers awake more than ever). Inside a Wake_batch of the calling
    // thread the wake-up after a success is deferred to the batch.
    Error eproc_send(const T& _elem, size_t _min) {
        Error result;
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(event.mutex);
            result = push_locked(_elem, _min);
            wake = waiting > 0;
        }
        if (result == success && Wake_batch::defer(&wake_deferred, this)) return result;
        if (wake && (result == success || result == busy)) event.condition.notify_one();
        return result;
    }

    // Blocks until an element arrives (success) or the pipe is shut down (shutdown).
    Error eproc_receive(T* _out) {
        std::unique_lock<std::mutex> lock(event.mutex);
        for (;;) {
            if (!valid) return shutdown;
            if (!items.empty()) {
                *_out = items.front();
                items.pop_front();
                return success;
            }
            ++waiting;
            event.condition.wait(lock);
            --waiting;
        }
    }

    // As eproc_receive, but each wait lasts at most _timeout seconds; a wait that runs out
    // returns wait_timeout. A wake-up that finds nothing to take waits again for the whole
    // timeout.
    Error eproc_receive_timeout(T* _out, double _timeout) {
        const auto limit = vd_nanoseconds(_timeout);
        std::unique_lock<std::mutex> lock(event.mutex);
        if (!valid) return shutdown;
        for (;;) {
            if (!items.empty()) {
                *_out = items.front();
                items.pop_front();
                return success;
            }
            ++waiting;
            std::cv_status status = event.condition.wait_for(lock, limit);
            --waiting;
            if (!valid) return shutdown;
            if (status == std::cv_status::timeout && items.empty()) return wait_timeout;
        }
    }

    // Refuses every later push and wakes every receiver, which then returns shutdown even if
    // elements are still queued.
    void proc_shutdown() {
        {
            std::lock_guard<std::mutex> lock(event.mutex);
            valid = false;
        }
        event.condition.notify_all();
    }

    // Removes and returns everything still queued, so the owner can release it.
    std::deque<T> take_all() {
        std::lock_guard<std::mutex> lock(event.mutex);
        std::deque<T> taken;
        taken.swap(items);
        return taken;
    }

    size_t size() {
        std::lock_guard<std::mutex> lock(event.mutex);
        return items.size();
    }

    bool is_valid() {
        std::lock_guard<std::mutex> lock(event.mutex);
        return valid;
    }

protected:
    std::deque<T> items;
    bool valid = true;
    VD_event event;
    size_t max_size;

private:
    // Receivers blocked in a wait, under event.mutex: a push wakes only when one waits.
    size_t waiting = 0;

    // What a Wake_batch owes: as many waiting receivers as items were pushed, at most.
    static void wake_deferred(void* _pipe, size_t _count) {
        auto* pipe = static_cast<Nonshared_pipe*>(_pipe);
        size_t wake = 0;
        {
            std::lock_guard<std::mutex> lock(pipe->event.mutex);
            wake = std::min(_count, pipe->waiting);
        }
        for (size_t i = 0; i < wake; ++i)
            pipe->event.condition.notify_one();
    }

    Error push_locked(const T& _elem, size_t _min) {
        if (!valid) return shutdown;
        if (_min != 0) {
            if (items.size() > _min) return busy;
        } else if (max_size != 0 && items.size() > max_size) {
            return busy;
        }
        items.push_back(_elem);
        return success;
    }
};

}  // namespace Vandrel
