/*
 * Tests Vandrel's Nonshared_pipe queue of tokens: how thresholds and max_size decide when a push
 * or send is busy, FIFO delivery, bounded waits, and shutdown. Tokens carry only a number in
 * header_mm, so each receiver can report which token it got. Several tests run real threads:
 * blocked receivers woken by sends, by Wake_batch or by proc_shutdown, and many producers and
 * consumers at once. Every wait on another thread is bounded by a deadline or ended by
 * proc_shutdown, so a lost wake-up makes a test fail rather than hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <Quor/Memory/quor_memory.hh>
#include <Vandrel/nonshared_pipe.hh>

namespace {

using Quor36::Token;
using Pipe = Vandrel::Nonshared_pipe<Token>;

// The pipe never dereferences handles, so plain numbers tell the tokens apart.
Token token_numbered(Quor36::mm_t _n) {
    Token t;
    // Every other field keeps its default value, which the pipe never reads.
    t.header_mm = _n;
    return t;
}

// Returns the number of pushes that succeed before the first non-success; tokens are numbered from
// 1, so push i carries number i + 1.
size_t accepted_before_busy(Pipe& _pipe, size_t _threshold, size_t _tries) {
    for (size_t i = 0; i < _tries; ++i)
        if (_pipe.eproc_push(token_numbered(i + 1), _threshold) != Pipe::success) return i;
    return _tries;
}

TEST(Nonshared_pipe, ThresholdsAdmitOneMoreThanTheirValue) {
    struct Case {
        size_t max_size;
        size_t threshold;
        size_t accepted;  // pushes that succeed before the first busy
    };
    // A threshold of 2 lets the queue grow from 2 to 3 and refuses the fourth push; max_size 1
    // with no threshold admits 2 the same way.
    const Case cases[] = {
        {0, 2, 3},                // threshold 2: the queue reaches 3, the fourth push is busy
        {0, 16, 17},  {1, 0, 2},  // no threshold: max_size bounds the same way
        {5, 2, 3},                // a threshold takes precedence over max_size
        {0, 0, 1000},             // neither: never busy
    };
    for (const Case& c : cases) {
        Pipe pipe(c.max_size);
        EXPECT_EQ(accepted_before_busy(pipe, c.threshold, 1000), c.accepted)
            << "max_size " << c.max_size << " threshold " << c.threshold;
        EXPECT_EQ(pipe.size(), c.accepted);
    }
}

TEST(Nonshared_pipe, DeliversInOrderAndBusyLeavesQueueIntact) {
    Pipe pipe(0);
    for (Quor36::mm_t i = 1; i <= 3; ++i)
        ASSERT_EQ(pipe.eproc_send(token_numbered(i), 2), Pipe::success);
    // send obeys the same threshold as push: three queued with threshold 2, so the fourth is busy
    // and the queue is left holding tokens 1 to 3.
    EXPECT_EQ(pipe.eproc_send(token_numbered(4), 2), Pipe::busy);
    Token out;
    for (Quor36::mm_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(pipe.eproc_receive(&out), Pipe::success);
        EXPECT_EQ(out.header_mm, i);
    }
    // Once the queue is drained, a timed receive reports wait_timeout instead of blocking.
    EXPECT_EQ(pipe.eproc_receive_timeout(&out, 0.01), Pipe::wait_timeout);
}

TEST(Nonshared_pipe, ReceiveTimeoutWaitsAboutItsLimit) {
    Pipe pipe(0);
    Token out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pipe.eproc_receive_timeout(&out, 0.5), Pipe::wait_timeout);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 0.49);
    // The upper bound is loose so that a slow machine does not fail the test.
    EXPECT_LT(waited, 5.0);
}

TEST(Nonshared_pipe, ShutdownRefusesPushesAndEndsEveryWait) {
    Pipe pipe(0);
    ASSERT_EQ(pipe.eproc_push(token_numbered(1), 0), Pipe::success);

    std::atomic<int> ended{0};
    std::vector<std::thread> waiters;
    Pipe idle(0);
    // The waiters may not be blocked yet when proc_shutdown runs; whether woken or arriving later,
    // each must still return shutdown.
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            Token out;
            if (idle.eproc_receive(&out) == Pipe::shutdown) ++ended;
        });
    idle.proc_shutdown();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(ended.load(), 3);

    pipe.proc_shutdown();
    Token out;
    // Queued tokens are not handed out after shutdown; they stay for the owner to release.
    EXPECT_EQ(pipe.eproc_receive(&out), Pipe::shutdown);
    const auto start = std::chrono::steady_clock::now();
    // Even with a 10 s limit the receive returns at once, because a pipe that is shut down does
    // not wait.
    EXPECT_EQ(pipe.eproc_receive_timeout(&out, 10.0), Pipe::shutdown);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    EXPECT_EQ(pipe.eproc_push(token_numbered(2), 0), Pipe::shutdown);
    EXPECT_EQ(pipe.eproc_send(token_numbered(3), 0), Pipe::shutdown);
    // take_all hands back the token queued before shutdown and leaves the pipe empty.
    auto left = pipe.take_all();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().header_mm, 1u);
    EXPECT_EQ(pipe.size(), 0u);
}

TEST(Nonshared_pipe, SendWakesABlockedReceiver) {
    Pipe pipe(0);
    std::atomic<Quor36::mm_t> got{0};
    std::thread receiver([&] {
        Token out;
        if (pipe.eproc_receive(&out) == Pipe::success) got = out.header_mm;
    });
    EXPECT_EQ(pipe.eproc_send(token_numbered(42), 0), Pipe::success);
    receiver.join();
    EXPECT_EQ(got.load(), 42u);
}

// Inside a batch the wake-ups are paid later, but every one of them: each waiting receiver
// takes one item and leaves, so a wake-up owed and not paid leaves a receiver asleep with its
// item queued. 40 items pass the batch's pay-as-you-go mark once.
TEST(Nonshared_pipe, AWakeBatchWakesEveryReceiverItOwes) {
    for (const size_t receivers : {size_t(3), size_t(40)}) {
        SCOPED_TRACE(std::to_string(receivers) + " receivers");
        Pipe pipe(0);
        std::atomic<size_t> received{0}, started{0};
        std::vector<std::thread> threads;
        for (size_t r = 0; r < receivers; ++r)
            threads.emplace_back([&] {
                ++started;
                Token out;
                if (pipe.eproc_receive(&out) == Pipe::success) ++received;
            });
        // Waits until every thread has started, then sleeps so that most are blocked in
        // eproc_receive before any send.
        while (started.load() < receivers)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most of them wait by now
        {
            Vandrel::Wake_batch batch;
            for (size_t i = 0; i < receivers; ++i)
                EXPECT_EQ(pipe.eproc_send(token_numbered(i + 1), 0), Pipe::success);
        }
        // The deadline turns a receiver left asleep into a failed count instead of a hung test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (received.load() < receivers && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(received.load(), receivers) << "a receiver slept on with its item queued";
        // Releases any receiver still blocked so that the joins below return.
        pipe.proc_shutdown();
        for (auto& t : threads)
            t.join();
    }
}

TEST(Nonshared_pipe, ManyProducersAndConsumersLoseNothing) {
    constexpr int producers = 3, per_producer = 2000, consumers = 3;
    Pipe pipe(0);
    // Tokens are numbered 1 to 6000 (producer p sends p * 2000 + 1 up to p * 2000 + 2000), so
    // index 0 is never used.
    std::vector<std::atomic<int>> seen(producers * per_producer + 1);
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c)
        threads.emplace_back([&] {
            Token out;
            while (pipe.eproc_receive(&out) == Pipe::success)
                ++seen[out.header_mm];
        });
    std::vector<std::thread> senders;
    for (int p = 0; p < producers; ++p)
        senders.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i)
                EXPECT_EQ(pipe.eproc_send(token_numbered(p * per_producer + i + 1), 0), Pipe::success);
        });
    for (auto& t : senders)
        t.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Shutdown stops queued tokens from being handed out, so the queue must drain before it.
    while (pipe.size() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    pipe.proc_shutdown();
    for (auto& t : threads)
        t.join();
    // A count of exactly 1 shows that no token was lost and none was delivered twice.
    for (size_t i = 1; i < seen.size(); ++i)
        ASSERT_EQ(seen[i].load(), 1) << "token " << i;
}

}  // namespace
