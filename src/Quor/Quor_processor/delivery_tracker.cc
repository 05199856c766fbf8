#include "delivery_tracker.hh"

#include <algorithm>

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

// One thread's marks: the objects of its handlings, outermost first, as deep as a handler pumping
// inside a handler usually goes. Only the thread writes them; a waiting stop reads them.
struct Thread_marks {
    static constexpr int c_depth = 4;
    std::atomic<const void*> object[c_depth] = {};
    int depth = 0;  // the thread's own
    Thread_marks* next = nullptr;
    Thread_marks* prev = nullptr;
};

// Every thread that ever handled a message, while it lives. Never destroyed: threads may end
// after the static objects are gone.
struct Marks_list {
    std::mutex mutex;
    Thread_marks* head = nullptr;
};
Marks_list& marks_list() {
    static auto* list = new Marks_list();
    return *list;
}

struct Own_marks {
    Thread_marks marks;
    bool listed = false;
    Thread_marks& get() {
        if (!listed) {
            Marks_list& list = marks_list();
            std::lock_guard<std::mutex> lock(list.mutex);
            marks.next = list.head;
            if (list.head != nullptr) list.head->prev = &marks;
            list.head = &marks;
            listed = true;
        }
        return marks;
    }
    ~Own_marks() {
        if (!listed) return;
        Marks_list& list = marks_list();
        std::lock_guard<std::mutex> lock(list.mutex);
        if (marks.prev != nullptr) marks.prev->next = marks.next;
        if (marks.next != nullptr) marks.next->prev = marks.prev;
        if (list.head == &marks) list.head = marks.next;
    }
};
#ifdef _WIN32
// MinGW-w64 frees a thread_local object's storage before its destructor runs when the thread
// exits (emutls), so the destructor would unlink freed memory: on Windows each thread's marks
// are made once on the heap and stay listed (and unused) after the thread has gone.
thread_local Own_marks* tl_marks_at = nullptr;
Own_marks& own_marks() {
    if (tl_marks_at == nullptr) tl_marks_at = new Own_marks;
    return *tl_marks_at;
}
#else
thread_local Own_marks tl_marks;
Own_marks& own_marks() {
    return tl_marks;
}
#endif
}  // namespace

Delivery_tracker::Handling::Handling(Delivery_tracker& _tracker, const void* _object)
    : tracker_(_tracker), object_(_object), outer_(tl_handling), mark_(-1) {
    Thread_marks& marks = own_marks().get();
    if (marks.depth < Thread_marks::c_depth) {
        mark_ = marks.depth++;
        marks.object[mark_].store(_object, std::memory_order_seq_cst);
    } else {
        std::lock_guard<std::mutex> lock(tracker_.mtx_);
        auto& list = tracker_.deep_;
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& _e) { return _e.first == object_; });
        if (it != list.end()) {
            ++it->second;
        } else {
            list.emplace_back(object_, 1);
        }
    }
    tl_handling = this;
}

// The mark is cleared before the count of waiters is read, and a waiter counts itself in before
// it reads the marks: either the waiter sees the mark cleared, or this end sees the waiter and
// wakes it under the lock it waits with.
Delivery_tracker::Handling::~Handling() {
    tl_handling = outer_;
    if (mark_ >= 0) {
        Thread_marks& marks = own_marks().get();
        marks.object[mark_].store(nullptr, std::memory_order_seq_cst);
        --marks.depth;
    } else {
        std::lock_guard<std::mutex> lock(tracker_.mtx_);
        auto& list = tracker_.deep_;
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& _e) { return _e.first == object_; });
        if (it != list.end() && --it->second == 0) {
            *it = list.back();
            list.pop_back();
        }
    }
    if (tracker_.waiters_.load(std::memory_order_seq_cst) > 0) {
        { std::lock_guard<std::mutex> lock(tracker_.mtx_); }
        tracker_.idle_.notify_all();
    }
}

bool Delivery_tracker::handled_here(const void* _object) {
    return handled_on_this_thread(_object) > 0;
}

bool Delivery_tracker::in_delivery() {
    return tl_handling != nullptr;
}

size_t Delivery_tracker::handling_count(const void* _object) {
    size_t count = 0;
    for (const auto& entry : deep_)
        if (entry.first == _object) count += static_cast<size_t>(entry.second);
    Marks_list& list = marks_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (const Thread_marks* marks = list.head; marks != nullptr; marks = marks->next)
        for (const auto& mark : marks->object)
            if (mark.load(std::memory_order_seq_cst) == _object) ++count;
    return count;
}

void Delivery_tracker::wait_idle(const void* _object) {
    const size_t own = static_cast<size_t>(handled_on_this_thread(_object));
    std::unique_lock<std::mutex> lock(mtx_);
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    idle_.wait(lock, [&] { return handling_count(_object) <= own; });
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace Quor36
