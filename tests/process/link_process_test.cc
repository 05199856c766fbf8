// Links between processes: a fan-out of events to eight proxies of another process, the loss of
// either side's process (SIGKILL) ending each link once on the survivor, which links again once
// the process is back, and lossy commands shed by a slow stub's processor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Quor/Memory/quor_memory.hh>

#include "host_process.hh"
#include "links/event_fixture.hh"
#include "links/sync_fixture.hh"

namespace {

using namespace Quor36;
using link_test::Booking_proxy_event;
using link_test::Booking_stub_event;
using process_test::field;
using process_test::Host_process;

class Link_process : public ::testing::Test {
protected:
    void SetUp() override { initialize(4, 16, 1, 19850); }
    void TearDown() override {
        finalize();
        EXPECT_EQ(get_blocks_left_at_finalize(), 0u) << "message blocks outlived the library";
    }
};

// Asks the proxies host for its counts; true when each of its _count proxies received _expected
// notifications in order.
::testing::AssertionResult all_received(Host_process& _host, int _count, int _expected) {
    _host.command("report");
    std::ostringstream problems;
    for (int i = 0; i < _count; ++i) {
        const std::string l = _host.line_starting("got ");
        if (l.empty()) return ::testing::AssertionFailure() << "no report from the proxies' process";
        if (field(l, 2) != _expected || field(l, 3) != 1) problems << " [" << l << "]";
    }
    if (_host.line_starting("end").empty()) return ::testing::AssertionFailure() << "report not ended";
    if (!problems.str().empty())
        return ::testing::AssertionFailure() << "expected " << _expected << ":" << problems.str();
    return ::testing::AssertionSuccess();
}

TEST_F(Link_process, FanOutToEightProxiesOfAnotherProcessAndTheirLoss) {
    Stub stub;
    Booking_stub_event publisher(stub, 1);
    Port port = 0;
    ASSERT_EQ(stub.start("", &port), QUOR_ERR_NONE_);
    Host_process proxies;
    ASSERT_TRUE(proxies.start({"proxies", std::to_string(port), "8"}));
    ASSERT_EQ(proxies.line_starting("linked"), "linked 8");
    ASSERT_TRUE(publisher.links.wait_for(8));

    // 64-byte and 4-KiB notifications, interleaved, each with its running number.
    std::vector<char> bytes(4096, 'x');
    for (uint32_t n = 0; n < 400; ++n) {
        std::memcpy(bytes.data(), &n, 4);
        ASSERT_EQ(publisher.notify(bytes.data(), n % 2 == 0 ? 64 : 4096), QUOR_ERR_NONE_);
    }
    ASSERT_TRUE(endpoint_test::wait_until([&] { return bool(all_received(proxies, 8, 400)); }, 30.0))
        << all_received(proxies, 8, 400).message();

    // The proxies' process dies: each of its links ends once on the stub.
    proxies.kill_hard();
    ASSERT_TRUE(publisher.unlinks.wait_for(8));
    std::map<std::pair<IP, Port>, int> per_proxy;
    for (const link_test::Stub_unlink& u : publisher.unlinked()) {
        EXPECT_EQ(u.err, QUOR_ERR_DISCONNECTED_TCP_);
        EXPECT_EQ(u.last_error, QUOR_ERR_DISCONNECTED_TCP_);
        ++per_proxy[{u.ip, u.port}];
    }
    EXPECT_EQ(per_proxy.size(), 8u);
    ASSERT_EQ(publisher.notify("gone", 4), QUOR_ERR_NONE_) << "nobody linked";

    // Back again: the new proxies link, and only they receive.
    Host_process again;
    ASSERT_TRUE(again.start({"proxies", std::to_string(port), "8"}));
    ASSERT_EQ(again.line_starting("linked"), "linked 8");
    for (uint32_t n = 0; n < 10; ++n)
        ASSERT_EQ(publisher.notify(&n, 4), QUOR_ERR_NONE_);
    ASSERT_TRUE(endpoint_test::wait_until([&] { return bool(all_received(again, 8, 10)); }, 30.0));
    EXPECT_EQ(publisher.unlinks.value(), 8u) << "a link ended twice";
    again.kill_hard();
    ASSERT_TRUE(publisher.unlinks.wait_for(16));
    stub.stop();
}

TEST_F(Link_process, KilledStubEndsTheLinkOnceAndTheProxyLinksAgainAfterItsReturn) {
    Host_process host;
    ASSERT_TRUE(host.start({"stub", "0"}));
    const std::string ready = host.line_starting("ready");
    ASSERT_FALSE(ready.empty());
    const Port port = Port(field(ready, 1));
    Proxy proxy;
    Booking_proxy_event event(proxy, 1);
    ASSERT_EQ(proxy.start(("127.0.0.1:" + std::to_string(port)).c_str()), QUOR_ERR_NONE_);
    ASSERT_TRUE(endpoint_test::wait_until([&] { return proxy.is_connected(); }, 15.0));
    ASSERT_EQ(event.link(), QUOR_ERR_NONE_);
    ASSERT_FALSE(host.line_starting("link ").empty());
    host.command("notify 5 16");
    ASSERT_TRUE(event.events.wait_for(5));

    host.kill_hard();
    ASSERT_TRUE(event.unlinks.wait_for(1));
    EXPECT_EQ(event.unlinked(), std::vector<Error>{QUOR_ERR_DISCONNECTED_TCP_});
    EXPECT_FALSE(event.is_linked());

    Host_process back;
    ASSERT_TRUE(back.start({"stub", std::to_string(port)}));
    ASSERT_EQ(back.line_starting("ready"), "ready " + std::to_string(port));
    ASSERT_TRUE(endpoint_test::wait_until([&] { return proxy.is_connected(); }, 15.0));
    ASSERT_EQ(event.link(), QUOR_ERR_NONE_);
    back.command("notify 3 16");
    ASSERT_TRUE(event.events.wait_for(8));
    EXPECT_EQ(event.unlinks.value(), 1u) << "the link ended twice";

    // This side's proxy stops: the stub's process hears the loss once.
    ASSERT_EQ(proxy.stop(), QUOR_ERR_NONE_);
    const std::string unlink = back.line_starting("unlink ");
    ASSERT_FALSE(unlink.empty());
    EXPECT_EQ(field(unlink, 2), QUOR_ERR_DISCONNECTED_TCP_);
    EXPECT_EQ(event.unlinks.value(), 1u) << "the proxy heard its own stop";
}

// The stub's process has one listener thread and a slow on_sync, so its queue backs up: the
// lossy commands that find it longer than the UDP threshold are dropped, those that arrive are
// whole and come once each in order, and the periodic resend brings the newest one.
TEST_F(Link_process, LossyCommandsAreShedByASlowStubAndTheNewestArrives) {
    Host_process host;
    ASSERT_TRUE(host.start({"cmdstub", "0", "1", "5"}));
    const std::string ready = host.line_starting("ready");
    ASSERT_FALSE(ready.empty());
    Proxy proxy;
    link_test::Booking_proxy_command command(proxy, 2);
    ASSERT_EQ(proxy.start(("127.0.0.1:" + std::to_string(field(ready, 1))).c_str()), QUOR_ERR_NONE_);
    ASSERT_TRUE(endpoint_test::wait_until([&] { return proxy.is_connected(); }, 15.0));
    ASSERT_EQ(command.link(), QUOR_ERR_NONE_);

    command.set_sync_model(false, on_post, 0);
    constexpr uint32_t count = 300;
    std::vector<uint8_t> bytes(1024);
    for (uint32_t seq = 0; seq < count; ++seq) {
        std::memcpy(bytes.data(), &seq, 4);
        for (size_t i = 4; i < bytes.size(); ++i)
            bytes[i] = uint8_t(seq * 31 + i);
        ASSERT_EQ(command.write(bytes.data(), Pksize(bytes.size())), QUOR_ERR_NONE_);
    }
    command.set_sync_model(false, on_timer, 0.05);

    std::vector<int> posted;
    bool newest = false;
    for (std::string l = host.line_starting("sync "); !l.empty() && !newest;
         l = host.line_starting("sync ")) {
        ASSERT_EQ(field(l, 2), 1) << "a command arrived damaged: " << l;
        if (field(l, 3) == on_post) {
            posted.push_back(field(l, 1));
        } else {
            newest = field(l, 1) == int(count - 1);
        }
    }
    EXPECT_TRUE(newest) << "the newest command never arrived";
    ASSERT_FALSE(posted.empty());
    EXPECT_LT(posted.size(), size_t(count)) << "nothing was shed";
    for (size_t i = 1; i < posted.size(); ++i)
        EXPECT_LT(posted[i - 1], posted[i]) << "a command came twice or out of order";
    command.set_sync_model(true, on_post, 0);
    proxy.stop();
}

// The stub of an information is in another process, so that only the proxy's own lanes order
// what reaches it. Its listener threads are many and its UDP threshold high: nothing here may
// be shed, and nothing but a lane keeps two publications from running at once.
class Information_process : public Link_process {
protected:
    void SetUp() override { initialize(8, 16, 1024, 19850); }
};

// A proxy's information of code 3 that notes how many of its on_sync run at once, whether they
// come in the order of publication (by the running number each carries), and whether read,
// inside on_sync, gives the information being handled (history entry 0).
class Ordered_information : public Proxy_information {
public:
    explicit Ordered_information(const Proxy& _proxy) : Proxy(_proxy), Proxy_information(3, _proxy) {}

    endpoint_test::Counter arrivals;
    std::atomic<int> most_at_once{0};
    std::atomic<size_t> out_of_order{0}, read_other{0};
    std::atomic<uint32_t> newest{0};

private:
    static uint32_t number_of(const void* _data, Pksize _size) {
        uint32_t number = UINT32_MAX;
        if (_data != nullptr && _size >= 4) std::memcpy(&number, _data, 4);
        return number;
    }
    void on_sync(Sync_model, double, double, const void* _buffer_, Pksize _size) override {
        const int at_once = ++running_;
        for (int most = most_at_once; at_once > most && !most_at_once.compare_exchange_weak(most, at_once);) {
        }
        const uint32_t number = number_of(_buffer_, _size);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (arrivals.value() > 0 && number <= newest) ++out_of_order;
            newest = number;
        }
        std::vector<char> kept(65536);
        Pksize kept_size = Pksize(kept.size());
        if (read(kept.data(), &kept_size) != QUOR_ERR_NONE_ || number_of(kept.data(), kept_size) != number)
            ++read_other;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // room for a second one to overlap
        --running_;
        arrivals.add();
    }
    std::atomic<int> running_{0};
    std::mutex mutex_;
};

// 200 publications, every 20th too large for a datagram. By multicast the small ones come as
// datagrams to the stub's port and the large ones over the connection, and all of them must pass
// one lane: on_sync one at a time, in the order of publication (a datagram overtaken on the way
// is dropped, never handed late), with read giving the one being handled. Over the connection
// the same holds, and every one arrives. The last publication is a large one, which travels over
// the connection either way and so always arrives.
TEST_F(Information_process, PublicationsReachOnSyncOneAtATimeInTheirOrder) {
    for (const bool reliable : {false, true}) {
        SCOPED_TRACE(reliable ? "linked over the connection" : "linked by multicast");
        Host_process host;
        ASSERT_TRUE(host.start({"infostub", "0"}));
        const std::string ready = host.line_starting("ready");
        ASSERT_FALSE(ready.empty());
        Proxy proxy;
        Ordered_information info(proxy);
        ASSERT_EQ(proxy.start(("127.0.0.1:" + std::to_string(field(ready, 1))).c_str()), QUOR_ERR_NONE_);
        ASSERT_TRUE(endpoint_test::wait_until([&] { return proxy.is_connected(); }, 15.0));
        ASSERT_EQ(info.await_link_return(info.async_link(reliable, 5.0), nullptr), QUOR_ERR_NONE_);
        ASSERT_EQ(field(host.line_starting("link "), 2), int(reliable));

        constexpr uint32_t count = 200, every = 20;
        host.command("post " + std::to_string(count) + " " + std::to_string(every));
        ASSERT_EQ(host.line_starting("posted"), "posted " + std::to_string(count));
        EXPECT_TRUE(endpoint_test::wait_until([&] { return info.newest == count - 1; }, 30.0))
            << "the last publication never came; newest " << info.newest;
        EXPECT_TRUE(info.arrivals.wait_for(reliable ? count : count / every));
        EXPECT_EQ(info.most_at_once, 1) << "on_sync ran concurrently";
        EXPECT_EQ(info.out_of_order, 0u) << "of " << info.arrivals.value() << " arrivals";
        EXPECT_EQ(info.read_other, 0u) << "read gave another information than the one handled";
        ASSERT_EQ(proxy.stop(), QUOR_ERR_NONE_);
    }
}

}  // namespace
