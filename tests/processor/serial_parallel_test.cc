#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/Quor_processor/thread_qbuffer.hh>
#include <Quor36/quor_serial_parallel.hh>

#include "fake_endpoints.hh"
#include "support/leak_check.hh"

namespace {

using namespace Quor36;
using Clock = std::chrono::steady_clock;

const Msg_addr a{10, 1, QUOR_TRANSACTION_CALL_};
const Msg_addr b{10, 2, QUOR_TRANSACTION_CALL_};
const Msg_addr c{11, 1, QUOR_TRANSACTION_SIGNAL_};
const Msg_addr d{12, 7, QUOR_TRANSACTION_EVENT_};

class Modes : public quor_test::With_memory {
protected:
    void SetUp() override {
        With_memory::SetUp();
        processor_ = new Quor_processor(0, 16, 1, QUOR_NAME_PORT_);
    }
    void TearDown() override {
        delete processor_;
        With_memory::TearDown();
    }
    Thread_qbuffer* lane(Msg_addr _addr) {
        auto it = processor_->qbuffer_map.find(_addr);
        return it == processor_->qbuffer_map.end() ? nullptr : it->second;
    }
    size_t distinct_lanes() {
        std::set<Thread_qbuffer*> lanes;
        for (auto& entry : processor_->qbuffer_map)
            lanes.insert(entry.second);
        return lanes.size();
    }
    // The invariant of the map: every lane's count equals the number of keys pointing to it.
    void expect_counts_match_keys() {
        std::map<Thread_qbuffer*, int> keys;
        for (auto& entry : processor_->qbuffer_map)
            ++keys[entry.second];
        for (auto& entry : keys)
            EXPECT_EQ(entry.first->m_ref, entry.second);
    }

    Quor_processor* processor_ = nullptr;
};

TEST_F(Modes, ParallelOnANeverSerialKeyDoesNothing) {
    msg_processing_by_parallel(a);
    EXPECT_TRUE(processor_->qbuffer_map.empty());
}

TEST_F(Modes, SerialAloneIsIdempotentAndLeavesAGroup) {
    msg_processing_by_serial_alone(a);
    Thread_qbuffer* first = lane(a);
    ASSERT_NE(first, nullptr);
    msg_processing_by_serial_alone(a);
    EXPECT_EQ(lane(a), first);
    EXPECT_EQ(first->m_ref, 1);

    msg_processing_by_serial_group(a, b);
    EXPECT_EQ(lane(b), first);
    msg_processing_by_serial_alone(a);  // a leaves the group for a lane of its own
    EXPECT_NE(lane(a), lane(b));
    EXPECT_EQ(lane(b), first);
    expect_counts_match_keys();
}

TEST_F(Modes, GroupTwiceChangesNothing) {
    msg_processing_by_serial_group(a, b);
    Thread_qbuffer* shared = lane(a);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(lane(b), shared);
    EXPECT_EQ(shared->m_ref, 2);
    msg_processing_by_serial_group(a, b);
    msg_processing_by_serial_group(b, a);
    EXPECT_EQ(lane(a), shared);
    EXPECT_EQ(shared->m_ref, 2);
    EXPECT_EQ(distinct_lanes(), 1u);
}

TEST_F(Modes, GroupWithItselfThenParallelLeavesNoLane) {
    msg_processing_by_serial_group(a, a);
    ASSERT_NE(lane(a), nullptr);
    EXPECT_EQ(lane(a)->m_ref, 1);
    msg_processing_by_parallel(a);
    EXPECT_TRUE(processor_->qbuffer_map.empty());
}

TEST_F(Modes, ParallelLeavesThePartnerOnItsLane) {
    msg_processing_by_serial_group(a, b);
    Thread_qbuffer* shared = lane(a);
    msg_processing_by_parallel(a);
    EXPECT_EQ(lane(a), nullptr);
    EXPECT_EQ(lane(b), shared);
    EXPECT_EQ(shared->m_ref, 1);
}

TEST_F(Modes, JoiningAndMergingKeepsCountsEqualToKeys) {
    msg_processing_by_serial_alone(c);
    msg_processing_by_serial_group(a, c);  // a joins c's lane
    EXPECT_EQ(lane(a), lane(c));
    msg_processing_by_serial_group(b, d);  // a new lane for both
    msg_processing_by_serial_group(a, b);  // merge b's lane (b, d) into a's (a, c)
    EXPECT_EQ(distinct_lanes(), 1u);
    EXPECT_EQ(lane(a)->m_ref, 4);
    for (Msg_addr key : {b, c, d})
        EXPECT_EQ(lane(key), lane(a));
    expect_counts_match_keys();
    for (Msg_addr key : {a, b, c, d})
        msg_processing_by_parallel(key);
    EXPECT_TRUE(processor_->qbuffer_map.empty());
}

TEST_F(Modes, LanesStillHoldingMessagesAreReleasedWithTheProcessor) {
    msg_processing_by_serial_group(a, b);
    Token token;
    ASSERT_EQ(token.alloc_header(), QUOR_ERR_NONE_);
    ASSERT_NE(processor_->qbuffering(a, token, token.get_header_packet(), nullptr), nullptr);
    EXPECT_EQ(gp_memory->get_ref(token.header_mm), 2u);  // the lane's reference and ours
    token.free();
    EXPECT_EQ(processor_->qbuffering(c, token, nullptr, nullptr), nullptr);  // parallel: not taken
}

// Messages routed by the real pump to a test object registered as the stub at port 7; the
// method of a message is its code.
class Lanes_under_load : public quor_test::With_memory {
protected:
    void start(size_t _threads) {
        processor_ = new Quor_processor(_threads, 1000, 1, QUOR_NAME_PORT_);
        processor_->local_stubes[7] = quor_test::as_stub(this);
    }
    void TearDown() override {
        delete processor_;
        With_memory::TearDown();
    }
    void push(Msg_code _code, Msg_num _num) {
        Token token = quor_test::make_message_to_stub(EMsg::call, 7, _code, _num);
        ASSERT_EQ(processor_->eproc_send(token, 0), Quor_processor::success);
    }
    bool wait_handled(int _count) {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return handled >= _count; });
    }

    // A handler that stays in until `in_flight_goal` handlers run at once (or a bound passes),
    // so parallelism is observed without depending on timing.
    void handle(Token) {
        int now = ++in_flight;
        int seen = max_in_flight.load();
        while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
        }
        {
            std::unique_lock<std::mutex> lock(mtx);
            if (in_flight.load() >= in_flight_goal) goal_reached = true;
            cv.wait_for(lock, hold, [&] { return goal_reached; });
            cv.notify_all();
        }
        --in_flight;
        std::lock_guard<std::mutex> lock(mtx);
        ++handled;
        cv.notify_all();
    }

    quor_test::Fake_endpoints endpoints_{[this](void*, Token t) { handle(t); }};
    Quor_processor* processor_ = nullptr;
    std::mutex mtx;
    std::condition_variable cv;
    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};
    int handled = 0;
    int in_flight_goal = 8;
    bool goal_reached = false;  // once that many ran at once, nobody waits any more
    std::chrono::milliseconds hold{5000};
};

TEST_F(Lanes_under_load, ParallelMethodRunsOnManyThreads) {
    start(8);
    in_flight_goal = 4;
    for (Msg_num n = 0; n < 10; ++n)
        push(1, n);
    ASSERT_TRUE(wait_handled(10));
    EXPECT_GE(max_in_flight.load(), 4);
}

TEST_F(Lanes_under_load, SerialMethodRunsOneAtATime) {
    start(8);
    msg_processing_by_serial_alone(Msg_addr{7, 1, QUOR_TRANSACTION_CALL_});
    hold = std::chrono::milliseconds(5);  // each handler lingers, inviting overlap
    for (Msg_num n = 0; n < 40; ++n)
        push(1, n);
    ASSERT_TRUE(wait_handled(40));
    EXPECT_EQ(max_in_flight.load(), 1);
}

TEST_F(Lanes_under_load, GroupedMethodsNeverOverlap) {
    start(8);
    msg_processing_by_serial_group(Msg_addr{7, 1, QUOR_TRANSACTION_CALL_},
                                   Msg_addr{7, 2, QUOR_TRANSACTION_CALL_});
    hold = std::chrono::milliseconds(5);
    for (Msg_num n = 0; n < 40; ++n)
        push(n % 2 == 0 ? 1 : 2, n);
    ASSERT_TRUE(wait_handled(40));
    EXPECT_EQ(max_in_flight.load(), 1);
}

// A lane taken out of use while its drainer is inside a handler stays alive until the drain
// ends, and what was still queued in it is handled, not lost.
TEST_F(Lanes_under_load, LaneRetiredDuringItsDrainFinishesItsMessages) {
    start(2);
    const Msg_addr method{7, 1, QUOR_TRANSACTION_CALL_};
    msg_processing_by_serial_alone(method);
    in_flight_goal = 100;  // never reached: each handler stays for `hold`
    hold = std::chrono::milliseconds(300);
    for (Msg_num n = 0; n < 3; ++n)
        push(1, n);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (in_flight.load() == 0 && Clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(in_flight.load(), 1);
    msg_processing_by_parallel(method);  // the drainer is inside a handler right now
    EXPECT_TRUE(processor_->qbuffer_map.empty());
    ASSERT_TRUE(wait_handled(3));
    EXPECT_EQ(max_in_flight.load(), 1);
}

}  // namespace
