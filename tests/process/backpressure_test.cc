// Slow receivers in another process hold back their senders instead of growing: a subscriber
// whose on_event takes 2 ms under a flood of 64 KiB events, beside a healthy one; a stub whose
// on_call and on_sync take 2 ms under floods of 64 KiB calls and commands. Each prints the
// figures it saw.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backpressure_fixture.hh"
#include "links/sync_fixture.hh"

namespace {

using namespace Quor36;
using namespace process_test;
using Clock = std::chrono::steady_clock;
using std::chrono::duration;

constexpr size_t c_size = 64 * 1024;

// What one message of _payload bytes weighs in a receive backlog: its header block, and its
// data block with the payload.
size_t charge_of(size_t _payload) {
    return 2 * packet_record_size + _payload;
}

// The subscriber's process holds no more for the slow subscriber than the bound (and the one
// message that passed it), and its stub's notifies are refused meanwhile; the healthy
// subscriber of the same process keeps receiving. The slow one's handler is held at first, so
// that the flood reaches the bound however fast this machine is, and then takes 2 ms per event
// while the flood goes on for two seconds. Once it speeds up, every event that either stub
// accepted arrives once, in order.
TEST_F(Subscribed, ASlowSubscriberStaysBoundedWhileAHealthyOneKeepsReceiving) {
    ASSERT_TRUE(start(2));
    host.command("hold");
    ASSERT_EQ(host.line_starting("holding"), "holding");
    Publisher slow_pub(stubs->slow, c_size, 1000000);
    Publisher healthy_pub(stubs->healthy, c_size, 1000000);
    const auto begin = Clock::now();
    slow_pub.start();
    healthy_pub.start();
    Subscribers_report during;
    EXPECT_TRUE(endpoint_test::wait_until(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return ask(host, &during) && during.backlog_peak > during.limit && slow_pub.refused() > 0;
        },
        90.0))
        << "the bound was never reached, or the stub never heard of it";
    host.command("release");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the 2 ms handler under the flood
    ASSERT_TRUE(ask(host, &during));
    const double seconds = duration<double>(Clock::now() - begin).count();
    slow_pub.stop();
    healthy_pub.stop();
    std::printf(
        "flood of 64 KiB events for %.1f s (the last 2 s with a 2 ms handler): slow subscriber handled %zu, "
        "its "
        "stub accepted %zu and refused %zu; its backlog at most %zu bytes (limit %zu); subscribers' process "
        "peak resident %zu KiB; healthy subscriber got %zu (%.0f events/s, %.0f MiB/s)\n",
        seconds, during.got[0], slow_pub.accepted(), slow_pub.refused(), during.backlog_peak, during.limit,
        during.memory_kib, during.got[1], during.got[1] / seconds,
        during.got[1] * double(c_size) / seconds / (1 << 20));
    EXPECT_LE(during.backlog_peak, during.limit + charge_of(c_size)) << "the slow subscriber's backlog grew";
    EXPECT_GT(during.got[1], 0u) << "the healthy subscriber starved";

    host.command("fast");
    EXPECT_TRUE(all_delivered(slow_pub.accepted(), healthy_pub.accepted(), 60.0));
    EXPECT_EQ(stubs->slow.unlinks.value() + stubs->healthy.unlinks.value(), 0u) << "a link ended";
}

// A numbered command as the command stub's host checks it: its running number, then bytes that
// follow from it.
std::vector<uint8_t> command_bytes(uint32_t _seq) {
    std::vector<uint8_t> bytes(c_size);
    std::memcpy(bytes.data(), &_seq, 4);
    for (size_t i = 4; i < bytes.size(); ++i)
        bytes[i] = uint8_t(_seq * 31 + i);
    return bytes;
}

class Slow_stub : public ::testing::Test {
protected:
    void SetUp() override { initialize(4, 16, 1, 19850); }
    void TearDown() override {
        host.kill_hard();
        finalize();
        EXPECT_EQ(get_blocks_left_at_finalize(), 0u) << "message blocks outlived the library";
    }
    // The next report line that is not a "sync" line; the sync numbers met meanwhile are kept.
    std::string next_but_syncs(const std::string& _prefix, double _seconds = 20.0) {
        for (std::string l = host.line(_seconds); !l.empty(); l = host.line(_seconds)) {
            if (l.rfind("sync ", 0) == 0) {
                EXPECT_EQ(field(l, 2), 1) << "a command arrived damaged: " << l;
                synced.push_back(field(l, 1));
            } else if (l.rfind(_prefix, 0) == 0) {
                return l;
            }
        }
        return "";
    }
    // The host's "backlog" figures of the proxy's connection.
    void backlog(size_t* _peak_, size_t* _limit_) {
        host.command("report");
        std::istringstream words(next_but_syncs("backlog "));
        std::string word;
        size_t now = 0;
        int paused = 0;
        words >> word >> now >> *_peak_ >> paused >> *_limit_;
        EXPECT_FALSE(next_but_syncs("end").empty());
    }

    Host_process host;
    std::vector<int> synced;
};

// Calls toward a stub whose on_call takes 2 ms (one code: one at a time), then commands toward
// its 2 ms on_sync; while each flood lasts the handlers are held, so that the flood outruns them
// however fast this machine is. The stub's process stops reading the proxy's connection at the
// bound, the proxy's calls and posts are refused once its own queue is full, every call it did
// send is answered with its bytes, and every command it accepted arrives once, in order and
// whole.
TEST_F(Slow_stub, CallsAndCommandsTowardASlowStubAreHeldBackWithinTheBound) {
    ASSERT_TRUE(host.start({"cmdstub", "0", "4", "2"}));
    const std::string ready = host.line_starting("ready");
    ASSERT_FALSE(ready.empty());
    Proxy proxy;
    link_test::Booking_proxy_command command(proxy, 2);
    Proxy_call call(3, proxy);
    ASSERT_EQ(proxy.start(("127.0.0.1:" + std::to_string(field(ready, 1))).c_str()), QUOR_ERR_NONE_);
    ASSERT_TRUE(endpoint_test::wait_until([&] { return proxy.is_connected(); }, 15.0));
    ASSERT_EQ(command.link(), QUOR_ERR_NONE_);
    ASSERT_FALSE(next_but_syncs("link ").empty());

    // Calls, far more than the bounds and the sockets hold.
    host.command("hold");
    ASSERT_FALSE(next_but_syncs("holding").empty());
    constexpr uint32_t c_calls = 800;
    std::vector<Promise_> promises;
    for (uint32_t n = 0; n < c_calls; ++n) {
        const std::vector<uint8_t> bytes = command_bytes(n);
        promises.push_back(call.async_call(bytes.data(), Pksize(bytes.size()), 120.0));
    }
    size_t peak = 0, limit = 0;
    backlog(&peak, &limit);
    host.command("release");
    std::vector<uint8_t> answer(c_size);
    size_t answered = 0, refused_calls = 0, busy_stub = 0;
    for (uint32_t n = 0; n < c_calls; ++n) {
        Pksize size = Pksize(answer.size());
        const Error e = call.await_return(promises[n], answer.data(), &size, nullptr);
        if (e == QUOR_ERR_BUSY_LOCALHOST_) {
            ++refused_calls;
            continue;
        }
        if (e == QUOR_ERR_BUSY_) {  // the stub's queue held more calls than its call threshold
            ++busy_stub;
            continue;
        }
        EXPECT_EQ(e, QUOR_ERR_NONE_) << "call " << n;
        EXPECT_TRUE(size == c_size && answer == command_bytes(n))
            << "call " << n << " answered with other bytes";
        ++answered;
    }
    std::printf(
        "%u calls of 64 KiB toward a held, then 2 ms, on_call: %zu answered, %zu refused by the proxy's full "
        "queue, %zu by the stub's call threshold; the stub's backlog at most %zu bytes (limit %zu)\n",
        c_calls, answered, refused_calls, busy_stub, peak, limit);
    EXPECT_GT(answered, 0u);
    EXPECT_GT(refused_calls, 0u) << "the proxy never heard of the back-pressure";
    EXPECT_GT(peak, limit) << "held back by something else than the bound";
    EXPECT_LE(peak, limit + charge_of(c_size));

    // Commands, until the proxy's queue refuses one.
    host.command("hold");
    ASSERT_FALSE(next_but_syncs("holding").empty());
    command.set_sync_model(true, on_post, 0);
    size_t refused = 0;
    std::vector<int> sent_commands;
    const auto end = Clock::now() + std::chrono::seconds(60);
    for (uint32_t seq = 0; refused == 0 && Clock::now() < end; ++seq) {
        const std::vector<uint8_t> bytes = command_bytes(seq);
        if (command.write(bytes.data(), Pksize(bytes.size())) == QUOR_ERR_NONE_) {
            sent_commands.push_back(int(seq));
        } else {
            ++refused;
        }
    }
    backlog(&peak, &limit);
    host.command("release");
    std::printf(
        "commands of 64 KiB toward a held on_sync: %zu accepted before one was refused; the stub's "
        "backlog at most %zu bytes\n",
        sent_commands.size(), peak);
    EXPECT_GT(refused, 0u) << "the proxy never heard of the back-pressure";
    EXPECT_LE(peak, limit + charge_of(c_size));
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (synced.size() < sent_commands.size() && Clock::now() < deadline) {
        host.command("report");
        next_but_syncs("end");
    }
    EXPECT_EQ(synced, sent_commands) << "a command was lost, came twice or out of order";
    EXPECT_EQ(command.unlinks.value(), 0u);
    proxy.stop();
}

}  // namespace
