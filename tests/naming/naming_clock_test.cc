// Naming over the real relay and timer of one process: its own announcements come back through
// the loopback broadcast, and entries age out on the timer once the announcements stop.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <Quor36/quor.hh>
#include <Quor/Quor_processor/quor_processor.hh>

namespace {

using namespace Quor36;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point _t) { return std::chrono::duration<double>(Clock::now() - _t).count(); }

int local_ttl(const char* _name) {
    Named_addresses snapshot;
    snapshot.capture();
    for (size_t i = 0; i < snapshot.size(); ++i) {
        if (std::string(snapshot.name(i)) == _name && snapshot.addr(i).ip == QUOR_LOCAL_HOST_) return snapshot.ttl(i);
    }
    return 0;
}

TEST(Naming_clock, OwnAnnouncementIsHeardThenAgesOutAfterEightCountdowns) {
    initialize(2, 16, 1, QUOR_NAME_PORT_);
    const auto registered = Clock::now();
    {
        std::unique_lock<std::shared_mutex> registry(gp_processor->mutex_01);
        gp_processor->named_local_stubes["self"] = 7000;
        gp_processor->stub_name_max = 4;
    }
    Address out;
    size_t count = 0;
    while ((count = get_address("self", &out)) == 0 && since(registered) < 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out.ip, QUOR_LOCAL_HOST_);
    EXPECT_EQ(out.port, 7000);
    EXPECT_LE(since(registered), 2.5) << "announced once a second and heard back through 127.255.255.255";

    // Stop announcing; the entry must survive about seven more countdowns and vanish on the eighth.
    {
        std::unique_lock<std::shared_mutex> registry(gp_processor->mutex_01);
        gp_processor->named_local_stubes.clear();
    }
    auto last_heard = Clock::now();
    int previous = local_ttl("self");
    while (previous > 0 && since(last_heard) < 15) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int ttl = local_ttl("self");
        if (ttl > previous) last_heard = Clock::now();  // an announcement still in flight
        previous = ttl;
    }
    const double gone_after = since(last_heard);
    EXPECT_EQ(previous, 0);
    EXPECT_GE(gone_after, 6.8);
    EXPECT_LE(gone_after, 9.0);
    finalize();
}

}  // namespace
