// The information pattern linked by multicast, between a stub and proxies of this process on
// loopback: one datagram per interface of the stub's multicast links, each post received once
// per proxy, the datagram limit, histories, every way a link ends leaving the group, and a
// refused join failing the link on both sides.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/Memory/quor_memory.hh>
#include <Quor/SDK/link_common.hh>

#include "support/log_level.hh"
#include "sync_fixture.hh"

namespace link_test {
namespace {

using endpoint_test::Booked_proxy;
using endpoint_test::connect;
using endpoint_test::disconnect;
using endpoint_test::start_stub;
using endpoint_test::wait_until;
using endpoint_test::Watched_stub;

constexpr Msg_code c_code = 0x0102;

// The stub and its proxies share one processor here, whose queue holds a post's messages to all
// of them at once: a UDP buffer of more than one message keeps it from shedding datagrams.
class Information_multicast_test : public ::testing::Test {
protected:
    void SetUp() override { initialize(8, 16, 256, QUOR_NAME_PORT_); }
    void TearDown() override {
        finalize();
        EXPECT_EQ(get_blocks_left_at_finalize(), 0u) << "message blocks outlived the library";
    }
};

// Source-specific memberships of _group that the kernel holds in this namespace. Under Wine the
// sockets are the wineserver's, in the same namespace, and the file is reached through Wine's
// drive for the Unix root (the test runs from a folder outside the Wine prefix).
size_t kernel_memberships(IP _group) {
    std::FILE* f = std::fopen("/proc/net/mcfilter", "r");
    if (f == nullptr) return 0;
    char line[256];
    size_t found = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned idx, mca, src, inc, exc;
        char dev[32];
        if (std::sscanf(line, "%u %31s 0x%x 0x%x %u %u", &idx, dev, &mca, &src, &inc, &exc) == 6 &&
            mca == ntohl(_group))
            ++found;
    }
    std::fclose(f);
    return found;
}

std::vector<std::string> sorted(std::vector<std::string> _v) {
    std::sort(_v.begin(), _v.end());
    return _v;
}

// Posts _bytes and waits until every proxy has received it.
void post_to(Booking_stub_information& _publisher, std::initializer_list<Booking_proxy_information*> _proxies,
             std::vector<std::string>* _sent_, const std::string& _bytes) {
    _sent_->push_back(_bytes);
    ASSERT_EQ(_publisher.write(_bytes.data(), Pksize(_bytes.size())), QUOR_ERR_NONE_);
    for (Booking_proxy_information* p : _proxies)
        ASSERT_TRUE(p->arrivals.count.wait_for(_sent_->size(), 10.0))
            << "arrived: " << p->arrivals.count.value();
}

// A moment for a duplicate to show, then each post exactly once on every proxy.
void expect_each_received(std::initializer_list<Booking_proxy_information*> _proxies,
                          const std::vector<std::string>& _expected) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (Booking_proxy_information* p : _proxies)
        EXPECT_EQ(sorted(p->arrivals.bytes()), sorted(_expected)) << "each post exactly once";
}

#ifdef _WIN32
// Wine refuses a second source-specific membership of one group on one socket (WSAEINVAL, where
// Linux adds the source), and the proxies of one process share their socket: under Wine the
// proxy that reaches the stub through its second interface links over its connection.
constexpr bool c_second_by_multicast = false;
#else
constexpr bool c_second_by_multicast = true;
#endif
constexpr size_t c_stub_interfaces = c_second_by_multicast ? 2 : 1;

// Two proxies linked by multicast through two stub interfaces (127.0.0.1 and 127.0.0.2) and
// one over its connection: every post reaches each once, as one datagram per interface; at the
// datagram limit it is still a datagram, one byte more goes over the multicast proxies'
// connections instead; both sides keep histories.
TEST_F(Information_multicast_test, EachPostReachesEveryProxyOnceAsOneDatagramPerInterface) {
    Watched_stub stub;
    Booking_stub_information publisher(stub, c_code);
    Proxy p1, p2, p3;
    Booking_proxy_information m1(p1, c_code), m2(p2, c_code), t3(p3, c_code);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(p1, stub, port, "", "127.0.0.1"));
    ASSERT_TRUE(connect(p2, stub, port, "", "127.0.0.2"));
    ASSERT_TRUE(connect(p3, stub, port, "", "127.0.0.3"));
    const IP group = information_group(port, c_code);
    ASSERT_EQ(m1.link_by_multicast(), QUOR_ERR_NONE_);
    ASSERT_EQ(c_second_by_multicast ? m2.link_by_multicast() : m2.link(), QUOR_ERR_NONE_);
    ASSERT_EQ(t3.link(), QUOR_ERR_NONE_);
    EXPECT_EQ(publisher.reliabilities(), (std::vector<bool>{false, !c_second_by_multicast, true}));
    EXPECT_EQ(kernel_memberships(group), c_stub_interfaces);
    publisher.set_history_size(10);
    m1.set_history_size(10);
    t3.set_history_size(10);

    std::vector<std::string> sent;
    const size_t multicasts = get_sent_multicast_count();
    for (int i = 0; i < 20; ++i)
        post_to(publisher, {&m1, &m2, &t3}, &sent, "post " + std::to_string(i));
    expect_each_received({&m1, &m2, &t3}, sent);
    EXPECT_EQ(get_sent_multicast_count(), multicasts + c_stub_interfaces * sent.size())
        << "one datagram per interface";

    const std::string at_limit(60000, 'L');
    const std::string above(60001, 'A');
    post_to(publisher, {&m1, &m2, &t3}, &sent, at_limit);
    post_to(publisher, {&m1, &m2, &t3}, &sent, above);
    expect_each_received({&m1, &m2, &t3}, sent);
    EXPECT_EQ(get_sent_multicast_count(), multicasts + c_stub_interfaces * (sent.size() - 1))
        << "60001 bytes went as datagrams";

    EXPECT_EQ(payloads(History(publisher.see_history(2))), (std::vector<std::string>{above, at_limit}));
    for (Booking_proxy_information* p : {&m1, &t3}) {
        const std::vector<std::string> kept = payloads(History(p->see_history(10)));
        ASSERT_EQ(kept.size(), 10u);
        EXPECT_EQ(sorted({kept[0], kept[1]}), sorted({above, at_limit}));
    }
    EXPECT_TRUE(disconnect({&p1, &p2, &p3}, stub));
    EXPECT_EQ(kernel_memberships(group), 0u) << "the proxies' stop left the group";
}

// Every way a multicast link ends leaves the group and takes the proxy out of the stub's
// interface count (a post after it sends no datagram): the proxy's unlink, the stub's unlink,
// the stub's stop (the connection goes). A link made again afterwards works.
TEST_F(Information_multicast_test, EveryEndOfTheLinkLeavesTheGroupAndCountsDown) {
    Watched_stub stub;
    Booking_stub_information publisher(stub, c_code);
    Proxy proxy;
    Booking_proxy_information info(proxy, c_code);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(proxy, stub, port));
    const IP group = information_group(port, c_code);
    const IP lo = ::inet_addr("127.0.0.1");

    auto expect_left = [&](const char* _how) {
        EXPECT_FALSE(info.is_linked()) << _how;
        EXPECT_EQ(get_membership_users(group, lo, lo, port), 0u) << _how;
        EXPECT_EQ(kernel_memberships(group), 0u) << _how;
        const size_t before = get_sent_multicast_count();
        ASSERT_EQ(publisher.write("after", 5), QUOR_ERR_NONE_);
        EXPECT_EQ(get_sent_multicast_count(), before) << _how << ": the stub still counts an interface";
        EXPECT_EQ(info.see_history(1), nullptr) << _how;
    };

    ASSERT_EQ(info.link_by_multicast(), QUOR_ERR_NONE_);
    EXPECT_EQ(get_membership_users(group, lo, lo, port), 1u);
    EXPECT_EQ(info.link_by_multicast(), QUOR_ERR_ALREADY_CONNECTED_);
    info.unlink();
    ASSERT_TRUE(publisher.unlinks.wait_for(1));
    expect_left("proxy's unlink");

    ASSERT_EQ(info.link_by_multicast(), QUOR_ERR_NONE_);
    ASSERT_EQ(publisher.write("linked", 6), QUOR_ERR_NONE_);
    ASSERT_TRUE(info.arrivals.count.wait_for(1));
    const Booked_proxy booked = stub.connected().back();
    publisher.unlink(booked.addr);
    ASSERT_TRUE(info.unlinks.wait_for(1));
    expect_left("stub's unlink");

    ASSERT_EQ(info.link_by_multicast(), QUOR_ERR_NONE_);
    stub.stop();
    ASSERT_TRUE(info.unlinks.wait_for(2));
    EXPECT_FALSE(info.is_linked());
    EXPECT_EQ(get_membership_users(group, lo, lo, port), 0u) << "lost connection";
    EXPECT_EQ(kernel_memberships(group), 0u) << "lost connection";
    EXPECT_TRUE(disconnect({&proxy}, stub));
}

// A join the system refuses (here: no membership allowed at all in this namespace) fails the
// link with QUOR_ERR_NOT_IMPLEMENT_ (a failure code, not the system's error number) and logs the
// system's reason, ends the link on the stub too, and leaves a link over the connection possible.
TEST_F(Information_multicast_test, ARefusedJoinFailsTheLinkOnBothSides) {
    const char* const limit_file = "/proc/sys/net/ipv4/igmp_max_memberships";
    std::string saved;
    std::ifstream(limit_file) >> saved;
    if (saved.empty() || !std::ofstream(limit_file).write("0", 1)) GTEST_SKIP() << "cannot limit memberships";
    struct Restore {
        const char* file;
        std::string value;
        ~Restore() { std::ofstream(file) << value; }
    } restore{limit_file, saved};

    Watched_stub stub;
    Booking_stub_information publisher(stub, c_code);
    Proxy proxy;
    Booking_proxy_information info(proxy, c_code);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(proxy, stub, port));
    Error refused;
    std::string log;
    {
        quor_test::Log_level_scope errors(Log_level::errors);
        testing::internal::CaptureStdout();
        refused = info.link_by_multicast();
        log = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(refused, QUOR_ERR_NOT_IMPLEMENT_) << get_err_str(refused) << " (" << refused << ")";
#ifdef _WIN32
    const std::string reason = "refused: error ";  // Wine reports the host's limit as WSAEINVAL
#else
    const std::string reason = std::strerror(ENOBUFS);
#endif
    EXPECT_NE(log.find(reason), std::string::npos) << "the system's reason is not logged: " << log;
    EXPECT_FALSE(info.is_linked());
    ASSERT_TRUE(publisher.unlinks.wait_for(1)) << "the stub's side stayed";
    const size_t before = get_sent_multicast_count();
    ASSERT_EQ(publisher.write("none", 4), QUOR_ERR_NONE_);
    EXPECT_EQ(get_sent_multicast_count(), before);

    ASSERT_EQ(info.link(), QUOR_ERR_NONE_);
    ASSERT_EQ(publisher.write("tcp", 3), QUOR_ERR_NONE_);
    ASSERT_TRUE(info.arrivals.count.wait_for(1));
    EXPECT_EQ(info.arrivals.bytes(), std::vector<std::string>{"tcp"});
    EXPECT_TRUE(disconnect({&proxy}, stub));
}

// The stub's first on_link outlasts the proxy's link request, which times out; the proxy then
// links by the other kind and is confirmed. The stub links it by what it asked for last, so
// that every post reaches it (in both orders: over the connection first, then by multicast, and
// the reverse).
TEST_F(Information_multicast_test, ALinkAskedAgainByTheOtherKindAfterATimeOutTakesThatKind) {
    for (const bool finally_by_multicast : {true, false}) {
        SCOPED_TRACE(finally_by_multicast ? "over the connection, then by multicast"
                                          : "by multicast, then over the connection");
        Watched_stub stub;
        Booking_stub_information publisher(stub, c_code);
        Proxy proxy;
        Booking_proxy_information info(proxy, c_code);
        const Port port = start_stub(stub);
        ASSERT_NE(port, 0);
        ASSERT_TRUE(connect(proxy, stub, port));
        publisher.first_link_delay_ms = 1500;
        EXPECT_EQ(info.await_link_return(info.async_link(finally_by_multicast, 0.5), nullptr),
                  QUOR_ERR_LOCAL_TIMEOUT_);
        ASSERT_EQ(info.await_link_return(info.async_link(!finally_by_multicast, 5.0), nullptr),
                  QUOR_ERR_NONE_);
        ASSERT_TRUE(publisher.links.wait_for(2));
        EXPECT_EQ(publisher.reliabilities(),
                  (std::vector<bool>{finally_by_multicast, !finally_by_multicast}));

        std::vector<std::string> sent;
        for (int i = 0; i < 5; ++i)
            post_to(publisher, {&info}, &sent, "post " + std::to_string(i));
        expect_each_received({&info}, sent);
        EXPECT_TRUE(info.is_linked());
        EXPECT_TRUE(disconnect({&proxy}, stub));
    }
}

}  // namespace
}  // namespace link_test
