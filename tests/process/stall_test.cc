// A handler that stalls for ten seconds ends no connection. Its process stops reading the
// connection (the stub's heartbeats then go unread), and the stub's queue toward it stops
// moving, yet neither side takes the other for dead; afterwards everything the stub accepted
// arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "backpressure_fixture.hh"

namespace {

using namespace process_test;
using Clock = std::chrono::steady_clock;

TEST_F(Subscribed, ATenSecondStallOfAHandlerEndsNoConnection) {
    ASSERT_TRUE(start(0));
    host.command("stall 10000");  // the next event's handler takes ten seconds
    ASSERT_EQ(host.line_starting("stalling"), "stalling 10000");
    Publisher publisher(stubs->slow, 64 * 1024, 1000000);
    publisher.start();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Subscribers_report stalled;
    ASSERT_TRUE(ask(host, &stalled));
    EXPECT_TRUE(stalled.paused) << "the stalled subscriber's connection kept reading";
    EXPECT_EQ(stalled.got[0], 1u) << "the stall did not hold the handler";
    // Past the stall and the session limit on both sides.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    Subscribers_report after;
    ASSERT_TRUE(ask(host, &after));
    publisher.stop();
    std::printf(
        "a 10 s stall under a flood of 64 KiB events: %zu notifies accepted, %zu refused; backlog at most "
        "%zu bytes (limit %zu)\n",
        publisher.accepted(), publisher.refused(), after.backlog_peak, after.limit);
    EXPECT_TRUE(after.linked[0]) << "the proxy's link ended";
    EXPECT_EQ(stubs->slow.unlinks.value(), 0u) << "the stub's link ended";
    EXPECT_GT(publisher.refused(), 0u);
    EXPECT_TRUE(all_delivered(publisher.accepted(), 0, 60.0));
}

}  // namespace
