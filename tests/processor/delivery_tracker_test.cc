#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <Quor/Quor_processor/delivery_tracker.hh>

namespace {

using namespace Quor36;

// A thread handling _object (and, at each level, another object) nested _depth deep; it unwinds
// one level at a time once released and counts the levels it leaves.
class Nested_handler {
public:
    Nested_handler(Delivery_tracker& _tracker, const void* _object, const void* _other, int _depth)
        : tracker_(_tracker), object_(_object), other_(_other), depth_(_depth), thread_([this] {
              run(depth_);
          }) {}
    ~Nested_handler() { thread_.join(); }

    bool wait_entered() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    int left() const { return left_.load(); }

private:
    void run(int _level) {
        if (_level == 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            entered_ = true;
            cv_.notify_all();
            cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
            return;
        }
        Delivery_tracker::Handling outer(tracker_, other_);
        Delivery_tracker::Handling handling(tracker_, object_);
        run(_level - 1);
        // Counted as left as it ends, with room for a stop that wakes too early to show it.
        ++left_;
        std::this_thread::yield();
    }

    Delivery_tracker& tracker_;
    const void* object_;
    const void* other_;
    const int depth_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
    std::atomic<int> left_{0};
    std::thread thread_;
};

// However deep handlers pump inside handlers, a stop on another thread returns only once every
// handling of its object has ended, and one inside a handling of its own object waits for none.
TEST(Delivery_tracker_test, StopWaitsForEveryNestedHandling) {
    for (int depth : {1, 2, 3, 5}) {
        SCOPED_TRACE(depth);
        Delivery_tracker tracker;
        int object = 0, other = 0;
        Nested_handler handler(tracker, &object, &other, depth);
        ASSERT_TRUE(handler.wait_entered());
        EXPECT_FALSE(Delivery_tracker::handled_here(&object));
        std::atomic<int> left_when_returned{-1};
        std::thread stop([&] {
            tracker.wait_idle(&object);
            left_when_returned = handler.left();
        });
        handler.release();
        stop.join();
        EXPECT_EQ(left_when_returned.load(), depth);
    }
}

TEST(Delivery_tracker_test, AStopInsideItsOwnHandlingWaitsForNone) {
    for (int depth : {1, 4, 6}) {
        SCOPED_TRACE(depth);
        Delivery_tracker tracker;
        int object = 0;
        std::function<void(int)> nest = [&](int _level) {
            Delivery_tracker::Handling handling(tracker, &object);
            if (_level > 1) return nest(_level - 1);
            EXPECT_TRUE(Delivery_tracker::handled_here(&object));
            tracker.wait_for_others(&object);  // would never return if it waited for itself
            tracker.wait_idle(&object);
        };
        nest(depth);
        EXPECT_FALSE(Delivery_tracker::in_delivery());
    }
}

}  // namespace
