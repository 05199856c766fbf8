// Command and information links as a peer sees them on the wire: a raw socket in the test
// plays the proxy or the stub, bytes written by hand, and the library runs for real.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/Memory/quor_memory.hh>

#include "raw_link_peer.hh"
#include "relay/relay_harness.hh"
#include "sync_fixture.hh"

namespace link_test {
namespace {

using relay_test::Bytes;
using relay_test::greeting;
using relay_test::header;
using relay_test::le16;
using relay_test::le32;
using relay_test::local_port_of;
using relay_test::raw_accept;
using relay_test::raw_connect;
using relay_test::raw_listen;
using relay_test::read_exact;
using relay_test::read_message;
using relay_test::send_all;

constexpr uint8_t t_connect = 80, t_confirm = 81, t_shutdown = 83, t_command_tcp = 85, t_command_udp = 86,
                  t_info_tcp_connect = 96, t_info_tcp_confirm = 97, t_info_tcp = 101,
                  t_info_udp_connect = 112, t_info_udp_confirm = 113, t_info_udp_shutdown = 116,
                  t_info_udp = 118;
constexpr Msg_code c_code = 6;

class Command_wire : public ::testing::Test {
protected:
    void SetUp() override { initialize(4, 16, 1, 19849); }
    void TearDown() override {
        finalize();
        EXPECT_EQ(get_blocks_left_at_finalize(), 0u) << "message blocks outlived the library";
    }
};

struct Raw_proxy : Raw_proxy_peer {
    using Raw_proxy_peer::Raw_proxy_peer;
    void send(uint8_t _type, uint16_t _num, const std::string& _payload = "", uint16_t _limit = c_infinite) {
        send_frame(fd, _type, gate, c_code, _num, 0, _payload, _limit);
    }
    // Asks for a link of _type and returns the answer. The stub handles the messages of one
    // code in arrival order, so the answer also shows that everything sent before is handled.
    Frame link(uint8_t _type, uint16_t _num) {
        send(_type, _num, "", c_one_second);
        return next_frame(fd);
    }
};

TEST_F(Command_wire, StubTakesCommandsOnlyFromLinkedProxies) {
    Stub stub;
    Booking_stub_command commands(stub, c_code);
    Port port = 0;
    ASSERT_EQ(stub.start("", &port), QUOR_ERR_NONE_);
    commands.set_history_size(5);
    Raw_proxy a(port), b(port);

    a.send(t_command_tcp, 1, "before the link");
    a.send(t_command_udp, 2, "lossy, before");
    const Frame confirm = a.link(t_connect, 3);
    ASSERT_EQ(confirm.type(), t_confirm);
    EXPECT_EQ(commands.arrivals.count.value(), 0u) << "a command from a proxy that is not linked";

    a.send(t_command_tcp, 4, "posted");
    a.send(t_command_udp, 5, "ticked", c_one_second);
    a.send(t_command_tcp, 6);
    ASSERT_TRUE(commands.arrivals.count.wait_for(3));
    const std::vector<Arrival> got = commands.arrivals.all();
    EXPECT_EQ(got[0].bytes, "posted");
    EXPECT_EQ(got[0].model, on_post) << "an infinite limit: posted";
    EXPECT_EQ(got[0].from, a.gate);
    EXPECT_EQ(got[1].bytes, "ticked");
    EXPECT_EQ(got[1].model, on_timer) << "a finite limit: periodic";
    EXPECT_GT(got[1].limit, 0.5);
    EXPECT_LE(got[1].limit, 1.0);
    EXPECT_EQ(got[2].bytes, "<none>");
    EXPECT_EQ(payloads(History(commands.see_history(Address(QUOR_LOCAL_HOST_, a.gate), 5))).size(), 3u);

    // Another connection that never linked is not heard, even for a code that has a link.
    b.send(t_command_tcp, 1, "from b");
    EXPECT_EQ(b.link(t_connect, 2).type(), t_confirm);
    EXPECT_EQ(commands.arrivals.count.value(), 3u);
    EXPECT_TRUE(History(commands.see_history(Address(QUOR_LOCAL_HOST_, b.gate), 5)).empty());

    // After the proxy's shutdown its commands are ignored and its history is gone.
    a.send(t_shutdown, 7);
    ASSERT_TRUE(commands.unlinks.wait_for(1));
    a.send(t_command_tcp, 8, "after");
    EXPECT_EQ(a.link(t_connect, 9).type(), t_confirm);
    EXPECT_EQ(commands.arrivals.count.value(), 3u);
    EXPECT_TRUE(History(commands.see_history(Address(QUOR_LOCAL_HOST_, a.gate), 5)).empty());
    stub.stop();
}

struct Raw_stub : Raw_stub_peer {
    void send(uint8_t _type, uint16_t _num, const std::string& _payload = "") {
        send_frame(fd, _type, 0, c_code, _num, 0, _payload, c_infinite);
    }
};

TEST_F(Command_wire, ProxySendsItsCommandAsPostedOrPeriodicallyOverEitherPath) {
    Raw_stub raw;
    Proxy proxy;
    Booking_proxy_command command(proxy, c_code);
    ASSERT_EQ(proxy.start(("127.0.0.1:" + std::to_string(raw.port)).c_str()), QUOR_ERR_NONE_);
    ASSERT_TRUE(raw.accept());
    ASSERT_TRUE(endpoint_test::wait_until([&] { return proxy.is_connected(); }));
    Error linked = QUOR_ERR_UNKNOWN_;
    std::thread linker([&] { linked = command.link(5.0); });
    const Frame connect = next_frame(raw.fd);
    ASSERT_EQ(connect.type(), t_connect);
    raw.send(t_confirm, connect.num());
    linker.join();
    ASSERT_EQ(linked, QUOR_ERR_NONE_);

    ASSERT_EQ(command.write("abc", 3), QUOR_ERR_NONE_);
    const Frame first = next_frame(raw.fd);
    EXPECT_EQ(first.type(), t_command_tcp);
    EXPECT_NE(first.gport(), 0);
    EXPECT_EQ(first.code(), c_code);
    EXPECT_EQ(first.num(), 1) << "the command's own counter";
    EXPECT_EQ(first.limit(), c_infinite);
    EXPECT_EQ(first.error(), 0u);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first.text(), "abc");

    command.set_sync_model(false, on_post, 0);
    ASSERT_EQ(command.write("lossy", 5), QUOR_ERR_NONE_);
    const Frame lossy = next_frame(raw.fd);
    EXPECT_EQ(lossy.type(), t_command_udp) << "the unreliable path, on the same connection";
    EXPECT_EQ(lossy.num(), 2);
    EXPECT_EQ(lossy.text(), "lossy");

    // Periodic: the current command again and again, each with the interval and a microsecond
    // per byte as its limit.
    const std::string big(200000, 'b');
    ASSERT_EQ(command.write(big.data(), Pksize(big.size())), QUOR_ERR_NONE_);
    EXPECT_EQ(next_frame(raw.fd).size(), big.size());
    command.set_sync_model(true, on_timer, 0.05);
    for (uint16_t n = 4; n < 7; ++n) {
        const Frame tick = next_frame(raw.fd);
        EXPECT_EQ(tick.type(), t_command_tcp);
        EXPECT_EQ(tick.num(), n);
        EXPECT_EQ(tick.payload.size(), big.size());
        EXPECT_GT(seconds(tick.limit()), 0.2) << "0.05 s and 0.2 s for 200000 bytes";
        EXPECT_LE(seconds(tick.limit()), 0.25);
    }
    command.set_sync_model(true, on_post, 0);

    // Unlinking sends the shutdown and leaves the current command in place.
    command.unlink();
    Frame shutdown = next_frame(raw.fd);
    while (shutdown.type() == t_command_tcp)  // a tick that left just before the switch
        shutdown = next_frame(raw.fd);
    EXPECT_EQ(shutdown.type(), t_shutdown);
    EXPECT_EQ(shutdown.limit(), c_infinite);
    char out[4];
    Pksize size = sizeof out;
    ASSERT_EQ(command.read(out, &size), QUOR_ERR_NONE_);
    EXPECT_EQ(std::string(out, 4), "bbbb");
    proxy.stop();
}

// A peer's multicast link is accepted (on_link hears reliability false): what fits a datagram
// goes to the group, not over its connection; what does not goes over its connection as
// information_udp. A peer linked over TCP gets both as information_tcp, numbered by the stub's
// running count. The multicast peer's shutdown takes its interface out of the stub's count.
TEST_F(Command_wire, InformationStubPublishesByMulticastOrOverTheConnection) {
    Stub stub;
    Booking_stub_information publisher(stub, c_code);
    Port port = 0;
    ASSERT_EQ(stub.start("", &port), QUOR_ERR_NONE_);
    ASSERT_EQ(publisher.write("unheard", 7), QUOR_ERR_NONE_) << "published to nobody: counted";
    Raw_proxy lossy(port), reliable(port);
    EXPECT_EQ(lossy.link(t_info_udp_connect, 1).type(), t_info_udp_confirm);
    EXPECT_EQ(reliable.link(t_info_tcp_connect, 1).type(), t_info_tcp_confirm);
    EXPECT_EQ(publisher.reliabilities(), (std::vector<bool>{false, true}));

    const size_t multicasts = get_sent_multicast_count();
    ASSERT_EQ(publisher.write("xyz", 3), QUOR_ERR_NONE_);
    const std::string large(60001, 'L');
    ASSERT_EQ(publisher.write(large.data(), Pksize(large.size())), QUOR_ERR_NONE_);
    for (uint16_t num : {2, 3}) {
        const Frame info = next_frame(reliable.fd);
        EXPECT_EQ(info.type(), t_info_tcp);
        EXPECT_EQ(info.gport(), 0);
        EXPECT_EQ(info.code(), c_code);
        EXPECT_EQ(info.num(), num) << "the publication to nobody counted";
        EXPECT_EQ(info.limit(), c_infinite);
        EXPECT_EQ(info.text(), num == 2 ? "xyz" : large);
    }
    const Frame over_connection = next_frame(lossy.fd);
    EXPECT_EQ(over_connection.type(), t_info_udp) << "the small one came over the connection";
    EXPECT_EQ(over_connection.num(), 3);
    EXPECT_EQ(over_connection.text(), large);
    EXPECT_TRUE(endpoint_test::wait_until([&] { return get_sent_multicast_count() == multicasts + 1; }));

    lossy.send(t_info_udp_shutdown, 2);
    ASSERT_TRUE(publisher.unlinks.wait_for(1));
    ASSERT_EQ(publisher.write("abc", 3), QUOR_ERR_NONE_);
    EXPECT_EQ(next_frame(reliable.fd).text(), "abc");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(get_sent_multicast_count(), multicasts + 1) << "a datagram for an interface nobody uses";
    stub.stop();
}

// A peer that stops reading fills its connection's queue: the post that finds no room says so,
// on the information stub and on the command proxy alike.
TEST_F(Command_wire, PostReportsAPeerWhoseConnectionHasTooMuchQueued) {
    const std::string chunk(64 * 1024, 'q');
    constexpr int c_most = 2000;  // 125 MiB: far beyond the queue limit and the socket buffers
    auto post_until_refused = [&](const std::function<Error()>& _post) {
        Error result = QUOR_ERR_NONE_;
        for (int sent = 0; sent < c_most && result == QUOR_ERR_NONE_; ++sent)
            result = _post();
        return result;
    };

    Stub stub;
    Booking_stub_information publisher(stub, c_code);
    Port port = 0;
    ASSERT_EQ(stub.start("", &port), QUOR_ERR_NONE_);
    Raw_proxy stalled(port);
    ASSERT_EQ(stalled.link(t_info_tcp_connect, 1).type(), t_info_tcp_confirm);
    EXPECT_EQ(post_until_refused([&] { return publisher.write(chunk.data(), Pksize(chunk.size())); }),
              QUOR_ERR_BUSY_LOCALHOST_);
    stub.stop();

    Raw_stub raw;
    Proxy proxy;
    Booking_proxy_command command(proxy, c_code);
    ASSERT_EQ(proxy.start(("127.0.0.1:" + std::to_string(raw.port)).c_str()), QUOR_ERR_NONE_);
    ASSERT_TRUE(raw.accept());
    ASSERT_TRUE(endpoint_test::wait_until([&] { return proxy.is_connected(); }));
    Error linked = QUOR_ERR_UNKNOWN_;
    std::thread linker([&] { linked = command.link(5.0); });
    const Frame connect = next_frame(raw.fd);
    raw.send(t_confirm, connect.num());
    linker.join();
    ASSERT_EQ(linked, QUOR_ERR_NONE_);
    EXPECT_EQ(post_until_refused([&] { return command.write(chunk.data(), Pksize(chunk.size())); }),
              QUOR_ERR_BUSY_LOCALHOST_);
    proxy.stop();
}

// Publications are lossy data: a UDP buffer of more than one message keeps the proxy's
// processor from shedding those sent back to back.
class Information_wire : public Command_wire {
protected:
    void SetUp() override { initialize(4, 16, 64, 19849); }
};

// The publications of a multicast link come by datagram and, when too large for one, over the
// connection, so one may be overtaken by a newer one. The proxy takes none that is older than
// the newest it has taken, nor one twice, so that on_sync and the history keep the order of
// publication; the numbers are 16 bits and wrap, and one far behind starts a new run (after a
// long loss). Here they all come over the connection, in the order written.
TEST_F(Information_wire, AMulticastLinkTakesNoPublicationOlderThanTheNewestTaken) {
    Raw_stub raw;
    Proxy proxy;
    Booking_proxy_information info(proxy, c_code);
    ASSERT_EQ(proxy.start(("127.0.0.1:" + std::to_string(raw.port)).c_str()), QUOR_ERR_NONE_);
    ASSERT_TRUE(raw.accept());
    ASSERT_TRUE(endpoint_test::wait_until([&] { return proxy.is_connected(); }));
    Error linked = QUOR_ERR_UNKNOWN_;
    std::thread linker([&] { linked = info.link_by_multicast(); });
    const Frame connect = next_frame(raw.fd);
    ASSERT_EQ(connect.type(), t_info_udp_connect);
    raw.send(t_info_udp_confirm, connect.num());
    linker.join();
    ASSERT_EQ(linked, QUOR_ERR_NONE_);
    info.set_history_size(10);

    struct Publication {
        uint16_t num;
        const char* text;
        bool taken;
    };
    const Publication sent[] = {
        {65534, "first", true},
        {65533, "overtaken", false},
        {65534, "twice", false},
        {1, "past the wrap", true},
        {0, "overtaken across the wrap", false},
        {63537, "far behind: a new run", true},
        {63538, "next", true},
    };
    std::vector<std::string> taken;
    for (const Publication& p : sent) {
        raw.send(t_info_udp, p.num, p.text);
        if (p.taken) taken.insert(taken.begin(), p.text);
    }
    ASSERT_TRUE(info.arrivals.count.wait_for(taken.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for one too many
    std::vector<std::string> handled = info.arrivals.bytes();
    std::reverse(handled.begin(), handled.end());
    EXPECT_EQ(handled, taken) << "on_sync, newest first";
    EXPECT_EQ(payloads(History(info.see_history(10))), taken);
    proxy.stop();
}

}  // namespace
}  // namespace link_test
