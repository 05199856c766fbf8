// Wake-ups deferred while one thread hands a run of items to its queues.
//
// A thread that pushes many items in a row (the relay cutting the messages of one read) would
// wake a receiver for each, and a receiver that drains faster than the pusher fills would sleep
// and be woken again for every item. Inside a Wake_batch a queue notes the wake-up it owes
// instead; the batch pays what is owed every c_wake_every items and when it ends, so a receiver
// waits for at most that many items.
//
// Batches nest; only the outermost one defers. A queue that defers into a batch must outlive it.
// Thread safety: a batch belongs to the thread that made it and is never shared.
#pragma once

#include <cstddef>

namespace Vandrel {

class Wake_batch {
public:
    // Pays _count wake-ups owed by the queue _owner.
    using wake_fn = void (*)(void* _owner, size_t _count);

    Wake_batch() : outer(current == nullptr) {
        if (outer) current = this;
    }
    ~Wake_batch() {
        if (!outer) return;
        flush();
        current = nullptr;
    }
    Wake_batch(const Wake_batch&) = delete;
    Wake_batch& operator=(const Wake_batch&) = delete;

    // True when the calling thread is in a batch, which then owes _owner one wake-up more (and
    // may pay at once); false: the caller wakes its receiver itself.
    static bool defer(wake_fn _wake, void* _owner) {
        Wake_batch* batch = current;
        return batch != nullptr && batch->owe(_wake, _owner);
    }

    void flush() {
        for (size_t i = 0; i < used; ++i)
            pay(&owed[i]);
        used = 0;
    }

private:
    static constexpr size_t c_owners = 4;
    static constexpr size_t c_wake_every = 32;

    struct Debt {
        wake_fn wake;
        void* owner;
        size_t count;
    };

    static void pay(Debt* _debt) {
        if (_debt->count == 0) return;
        const size_t count = _debt->count;
        _debt->count = 0;
        _debt->wake(_debt->owner, count);
    }

    bool owe(wake_fn _wake, void* _owner) {
        Debt* debt = nullptr;
        for (size_t i = 0; i < used && debt == nullptr; ++i)
            if (owed[i].owner == _owner) debt = &owed[i];
        if (debt == nullptr) {
            if (used == c_owners) return false;
            debt = &owed[used++];
            *debt = Debt{_wake, _owner, 0};
        }
        if (++debt->count >= c_wake_every) pay(debt);
        return true;
    }

    static inline thread_local Wake_batch* current = nullptr;
    const bool outer;
    Debt owed[c_owners] = {};
    size_t used = 0;
};

}  // namespace Vandrel
