// The command's periodic sender against the wall clock: the current command at the configured
// interval while linked, nothing while unlinked, again once linked, and no more after a switch
// back to on_post. Counted over windows of seconds with generous bounds.
#include <chrono>
#include <string>
#include <thread>

#include "sync_fixture.hh"

namespace link_test {
namespace {

using endpoint_test::Booked_proxy;
using endpoint_test::connect;
using endpoint_test::disconnect;
using endpoint_test::Library;
using endpoint_test::start_stub;
using endpoint_test::Watched_stub;

using Command_timer = Library;

size_t arrivals_during(Arrivals& _arrivals, double _seconds) {
    const size_t before = _arrivals.count.value();
    std::this_thread::sleep_for(std::chrono::duration<double>(_seconds));
    return _arrivals.count.value() - before;
}

TEST_F(Command_timer, TicksAtTheIntervalOnlyWhileLinked) {
    Watched_stub stub;
    Booking_stub_command commands(stub, 3);
    Proxy proxy;
    Booking_proxy_command command(proxy, 3);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(proxy, stub, port, "timed"));
    constexpr double interval = 0.1;
    command.set_sync_model(true, on_timer, interval);
    command.set_history_size(100);
    const std::string bytes(1000, 't');
    ASSERT_EQ(command.write(bytes.data(), Pksize(bytes.size())), QUOR_ERR_NONE_) << "posted, not sent";
    ASSERT_EQ(command.link(), QUOR_ERR_NONE_);

    // 20 ticks in two seconds; the bounds leave room for a loaded machine.
    ASSERT_TRUE(commands.arrivals.count.wait_for(1));
    const size_t linked = arrivals_during(commands.arrivals, 2.0);
    EXPECT_GE(linked, 10u);
    EXPECT_LE(linked, 30u);
    for (const Arrival& a : commands.arrivals.all()) {
        ASSERT_EQ(a.bytes, bytes);
        EXPECT_EQ(a.model, on_timer);
        EXPECT_GT(a.limit, 0.0);
        EXPECT_LE(a.limit, interval + bytes.size() / 1e6) << "the interval and a microsecond per byte";
    }
    const History sent(command.see_history(100));
    ASSERT_GE(sent.size(), linked);
    EXPECT_EQ(sent[0].buffer_, sent[1].buffer_) << "every resend refers to the one posted block";
    EXPECT_NEAR(sent[0].interval, interval, interval / 100) << "the template carries the interval";

    // Unlinked: the sender keeps its schedule but sends and records nothing.
    command.unlink();
    ASSERT_TRUE(commands.unlinks.wait_for(1));
    const size_t recorded = History(command.see_history(100)).size();
    EXPECT_EQ(arrivals_during(commands.arrivals, 1.0), 0u);
    EXPECT_EQ(History(command.see_history(100)).size(), recorded);

    // Linked again: it resumes with the current command.
    ASSERT_EQ(command.link(), QUOR_ERR_NONE_);
    const size_t relinked = commands.arrivals.count.value();
    ASSERT_TRUE(commands.arrivals.count.wait_for(relinked + 3));

    // Back to on_post: the sender stops; each post sends once.
    command.set_sync_model(true, on_post, interval);
    EXPECT_LE(arrivals_during(commands.arrivals, 0.3), 1u) << "a tick already on its way at the switch";
    EXPECT_EQ(arrivals_during(commands.arrivals, 1.0), 0u);
    const size_t posted = commands.arrivals.count.value();
    ASSERT_EQ(command.write("once", 4), QUOR_ERR_NONE_);
    ASSERT_TRUE(commands.arrivals.count.wait_for(posted + 1));
    EXPECT_EQ(arrivals_during(commands.arrivals, 0.5), 0u);
    EXPECT_EQ(commands.arrivals.all().back().model, on_post);
    EXPECT_TRUE(disconnect({&proxy}, stub, "timed"));
}

}  // namespace
}  // namespace link_test
