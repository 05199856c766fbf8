// Naming over the real relay and timer of one process: its own announcements come back through
// the loopback broadcast, and entries age out on the timer once the announcements stop.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <Quor36/quor.hh>

namespace {

using namespace Quor36;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point _t) {
    return std::chrono::duration<double>(Clock::now() - _t).count();
}

int local_ttl(const char* _name) {
    Named_addresses snapshot;
    snapshot.capture();
    for (size_t i = 0; i < snapshot.size(); ++i) {
        if (std::string(snapshot.name(i)) == _name && snapshot.addr(i).ip == QUOR_LOCAL_HOST_)
            return snapshot.ttl(i);
    }
    return 0;
}

TEST(Naming_clock, OwnAnnouncementIsHeardThenAgesOutAfterEightCountdowns) {
    initialize(2, 16, 1, QUOR_NAME_PORT_);
    Stub stub;
    Port port = 7000;
    ASSERT_EQ(stub.start("self", &port), QUOR_ERR_NONE_);
    const auto registered = Clock::now();
    Address out;
    size_t count = 0;
    while ((count = get_address("self", &out)) == 0 && since(registered) < 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out.ip, QUOR_LOCAL_HOST_);
    EXPECT_EQ(out.port, 7000);
    EXPECT_LE(since(registered), 2.5) << "announced once a second and heard back through 127.255.255.255";

    // Stop announcing right after an announcement was heard (the time to live went back up to
    // 8); the entry must survive seven more countdowns and vanish on the eighth.
    int previous = local_ttl("self");
    const auto wait_refresh = Clock::now();
    for (int ttl = previous; !(ttl == 8 && previous < 8) && since(wait_refresh) < 3;
         ttl = local_ttl("self")) {
        previous = ttl;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto last_heard = Clock::now();
    ASSERT_EQ(stub.stop(), QUOR_ERR_NONE_);
    previous = local_ttl("self");
    while (previous > 0 && since(last_heard) < 15) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int ttl = local_ttl("self");
        if (ttl > previous) last_heard = Clock::now();  // an announcement still in flight
        previous = ttl;
    }
    const double gone_after = since(last_heard);
    EXPECT_EQ(previous, 0);
    EXPECT_GE(gone_after, 7.0);
    EXPECT_LE(gone_after, 9.0);
    finalize();
}

}  // namespace
