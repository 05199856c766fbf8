// The event link as a peer sees it on the wire, and what the library does with link messages a
// peer should not send: the peer is a raw socket in the test, bytes written by hand, and the
// library runs for real.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include <Quor/Memory/quor_memory.hh>

#include "event_fixture.hh"
#include "raw_link_peer.hh"
#include "relay/relay_harness.hh"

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

constexpr uint8_t t_connect = 64, t_confirm = 65, t_reject = 66, t_shutdown = 67, t_disconnect = 68,
                  t_event = 69, t_delegate_connect = 72, t_delegate_confirm = 73, t_delegate_reject = 74,
                  t_delegate_shutdown = 75;
constexpr Msg_code c_code = 5;

class Link_wire : public ::testing::Test {
protected:
    void SetUp() override { initialize(4, 16, 1, 19849); }
    void TearDown() override {
        finalize();
        EXPECT_EQ(get_blocks_left_at_finalize(), 0u) << "message blocks outlived the library";
    }
};

struct Raw_proxy : Raw_proxy_peer {
    using Raw_proxy_peer::Raw_proxy_peer;
    void send(uint8_t _type, uint16_t _num, int32_t _error = 0) {
        send_frame(fd, _type, gate, c_code, _num, _error, "", c_one_second);
    }
    // Links with a connect of number _num and reads its confirm.
    void link(uint16_t _num) {
        send(t_connect, _num);
        const Frame confirm = next_frame(fd);
        EXPECT_EQ(confirm.type(), t_confirm);
        EXPECT_EQ(confirm.num(), _num);
    }
    Address address() const { return Address(QUOR_LOCAL_HOST_, gate); }
};

TEST_F(Link_wire, StubSideHandshakeNotificationsAndUnlinks) {
    Stub stub;
    Booking_stub_event publisher(stub, c_code);
    Port port = 0;
    ASSERT_EQ(stub.start("", &port), QUOR_ERR_NONE_);
    Raw_proxy a(port), b(port);

    a.send(t_connect, 7);
    const Frame confirm = next_frame(a.fd);
    EXPECT_EQ(confirm.type(), t_confirm);
    EXPECT_EQ(confirm.gport(), 0) << "a stub's messages carry no gate port";
    EXPECT_EQ(confirm.code(), c_code);
    EXPECT_EQ(confirm.num(), 7);
    EXPECT_EQ(confirm.error(), 0u);
    EXPECT_EQ(confirm.size(), 0u);
    EXPECT_GT(seconds(confirm.limit()), 0.5) << "the reply carries what is left of the request's limit";
    EXPECT_LE(seconds(confirm.limit()), 1.0);
    ASSERT_EQ(publisher.linked_ports(), std::vector<Port>{a.gate});

    ASSERT_EQ(publisher.notify("abc", 3), QUOR_ERR_NONE_);
    const Frame event = next_frame(a.fd);
    EXPECT_EQ(event.type(), t_event);
    EXPECT_EQ(event.gport(), 0);
    EXPECT_EQ(event.code(), c_code);
    EXPECT_EQ(event.limit(), c_infinite);
    EXPECT_EQ(event.error(), 0u);
    ASSERT_EQ(event.size(), 3u);
    EXPECT_EQ(event.payload, (Bytes{'a', 'b', 'c'}));
    ASSERT_EQ(publisher.notify(), QUOR_ERR_NONE_);
    const Frame bare = next_frame(a.fd);
    EXPECT_EQ(bare.type(), t_event);
    EXPECT_EQ(bare.size(), 0u);
    EXPECT_EQ(bare.num(), uint16_t(event.num() + 1)) << "every message has the stub's next number";

    // Two linked proxies: one call, two messages with consecutive numbers.
    b.link(8);
    ASSERT_EQ(publisher.notify("xy", 2), QUOR_ERR_NONE_);
    const Frame to_a = next_frame(a.fd), to_b = next_frame(b.fd);
    EXPECT_EQ(to_a.payload, (Bytes{'x', 'y'}));
    EXPECT_EQ(to_b.payload, (Bytes{'x', 'y'}));
    EXPECT_EQ(std::abs(int(to_a.num()) - int(to_b.num())), 1);

    a.send(t_shutdown, 9);
    ASSERT_TRUE(publisher.unlinks.wait_for(1));
    ASSERT_EQ(publisher.unlinked().size(), 1u);
    EXPECT_EQ(publisher.unlinked()[0].port, a.gate);
    EXPECT_EQ(publisher.unlinked()[0].err, QUOR_ERR_NONE_);

    publisher.unlink(b.address());
    const Frame disconnect = next_frame(b.fd);
    EXPECT_EQ(disconnect.type(), t_disconnect);
    EXPECT_EQ(disconnect.code(), c_code);
    EXPECT_EQ(disconnect.limit(), c_infinite);
    EXPECT_EQ(disconnect.size(), 0u);
    EXPECT_EQ(publisher.unlinks.value(), 1u);
    stub.stop();
}

// Link messages a proxy should not send change no link, but every shutdown is heard: on_unlink
// runs for a shutdown whether the proxy was linked or not, with its error, and not for one that
// belongs to an earlier link than the standing one. The stub handles the link messages of one
// code in arrival order, so the confirm of a later connect shows that everything sent before it
// has been handled.
TEST_F(Link_wire, StubHearsEveryShutdownAndBooksARepeatedLinkOnce) {
    Stub stub;
    Booking_stub_event publisher(stub, c_code);
    Port port = 0;
    ASSERT_EQ(stub.start("", &port), QUOR_ERR_NONE_);
    Raw_proxy p(port);
    auto errors = [&] {
        std::vector<Error> out;
        for (const Stub_unlink& u : publisher.unlinked()) {
            EXPECT_EQ(u.port, p.gate);
            EXPECT_EQ(u.last_error, u.err) << "get_last_error() inside on_unlink";
            out.push_back(u.err);
        }
        return out;
    };

    p.send(t_shutdown, 1);
    p.send(t_delegate_shutdown, 2, QUOR_ERR_DISCONNECTED_TCP_);
    p.link(3);
    EXPECT_EQ(errors(), (std::vector<Error>{QUOR_ERR_NONE_, QUOR_ERR_DISCONNECTED_TCP_}))
        << "every shutdown is heard, linked or not";

    p.link(4);  // again while linked: answered, asked about, booked once
    EXPECT_EQ(publisher.links.value(), 2u);
    ASSERT_EQ(publisher.notify("once", 4), QUOR_ERR_NONE_);
    publisher.unlink(p.address());
    EXPECT_EQ(next_frame(p.fd).type(), t_event);
    EXPECT_EQ(next_frame(p.fd).type(), t_disconnect) << "a second notification: the link was booked twice";

    // A late confirm comes back as a shutdown with QUOR_ERR_REMOTE_TIMEOUT_ and the number of
    // its request: it ends only the link that request made, and one of a request that a later
    // one renewed is not heard.
    p.link(10);
    p.link(11);
    p.send(t_shutdown, 10, QUOR_ERR_REMOTE_TIMEOUT_);
    p.link(12);
    EXPECT_EQ(publisher.unlinks.value(), 2u) << "a stale late confirm ended a newer link, or was heard";
    p.send(t_shutdown, 12, QUOR_ERR_REMOTE_TIMEOUT_);
    p.send(t_shutdown, 13);  // no link any more: heard all the same
    p.link(14);
    EXPECT_EQ(errors(), (std::vector<Error>{QUOR_ERR_NONE_, QUOR_ERR_DISCONNECTED_TCP_,
                                            QUOR_ERR_REMOTE_TIMEOUT_, QUOR_ERR_NONE_}));

    // The connection closes while linked: on_unlink once, with QUOR_ERR_DISCONNECTED_TCP_.
    ::shutdown(p.fd, SHUT_RDWR);
    ASSERT_TRUE(publisher.unlinks.wait_for(5));
    EXPECT_EQ(errors().back(), QUOR_ERR_DISCONNECTED_TCP_);
    stub.stop();
    EXPECT_EQ(publisher.unlinks.value(), 5u);
}

// A linked proxy that stops reading fills its connection's send queue: notify then says that a
// proxy missed the notification, while a proxy that keeps reading still gets every one. The
// publisher waits for the reader after each notification, so only the stalled proxy's queue can
// fill.
TEST_F(Link_wire, NotifyReportsAProxyWhoseQueueIsFull) {
    Stub stub;
    Booking_stub_event publisher(stub, c_code);
    Port port = 0;
    ASSERT_EQ(stub.start("", &port), QUOR_ERR_NONE_);
    Raw_proxy stalled(port), reader(port);
    stalled.link(1);
    reader.link(2);

    const std::string chunk(64 * 1024, 'x');
    constexpr int c_most = 2000;  // 125 MiB: far beyond the queue limit and the socket buffers
    int sent = 0;
    Error result = QUOR_ERR_NONE_;
    Counter received;
    std::thread drain([&] {
        for (;;) {
            Frame f;
            if (!read_message(reader.fd, &f.head, &f.payload) || f.type() == t_disconnect) return;
            EXPECT_EQ(f.size(), chunk.size());
            received.add();
        }
    });
    while (sent < c_most && result == QUOR_ERR_NONE_) {
        result = publisher.notify(chunk.data(), Pksize(chunk.size()));
        ++sent;
        if (!received.wait_for(size_t(sent))) break;
    }
    EXPECT_EQ(result, QUOR_ERR_BUSY_LOCALHOST_)
        << "a proxy that stopped reading missed " << sent << " notifications without a word";
    publisher.unlink(reader.address());  // its disconnect follows the last notification
    drain.join();
    EXPECT_EQ(received.value(), size_t(sent)) << "the proxy that kept reading missed notifications";
    stub.stop();
}

struct Raw_stub : Raw_stub_peer {
    void send(uint8_t _type, uint16_t _num, int32_t _error = 0, const std::string& _payload = "") {
        send_frame(fd, _type, 0, c_code, _num, _error, _payload, c_infinite);
    }
};

TEST_F(Link_wire, ProxySideHandshakeEventsAndUnlinks) {
    Raw_stub raw;
    Proxy proxy;
    Booking_proxy_event event(proxy, c_code);
    ASSERT_EQ(proxy.start(("127.0.0.1:" + std::to_string(raw.port)).c_str()), QUOR_ERR_NONE_);
    ASSERT_TRUE(raw.accept());
    ASSERT_TRUE(endpoint_test::wait_until([&] { return proxy.is_connected(); }));

    Error linked = QUOR_ERR_UNKNOWN_;
    std::thread linker([&] { linked = event.link(5.0); });
    const Frame connect = next_frame(raw.fd);
    EXPECT_EQ(connect.type(), t_connect);
    EXPECT_NE(connect.gport(), 0) << "a proxy names its connection";
    EXPECT_EQ(connect.code(), c_code);
    EXPECT_EQ(connect.size(), 0u);
    EXPECT_EQ(connect.limit() & 0x3F, 34) << "a limit of 5 s is stored with exponent 34";
    raw.send(t_confirm, connect.num());
    linker.join();
    EXPECT_EQ(linked, QUOR_ERR_NONE_);
    EXPECT_TRUE(event.is_linked());

    raw.send(t_event, 100, 0, "abc");
    raw.send(t_event, 101);
    ASSERT_TRUE(event.events.wait_for(2));
    EXPECT_EQ(event.received(), (std::vector<std::string>{"abc", Booking_proxy_event::c_none}));

    raw.send(t_disconnect, 102);
    ASSERT_TRUE(event.unlinks.wait_for(1));
    EXPECT_EQ(event.unlinked(), std::vector<Error>{QUOR_ERR_NONE_});
    EXPECT_FALSE(event.is_linked());

    // Unasked and untimely: a second disconnect, an event while unlinked, a delegated confirm
    // nobody asked for. A delegated link then shows they were all handled (they share its lane)
    // and ignored.
    raw.send(t_disconnect, 103);
    raw.send(t_event, 104, 0, "stale");
    raw.send(t_delegate_confirm, 999);
    raw.send(t_delegate_reject, 998, QUOR_ERR_BUSY_);
    Msg_num num = 0;
    ASSERT_EQ(event.delegate_link(&num, 5.0), QUOR_ERR_NONE_);
    const Frame delegated = next_frame(raw.fd);
    EXPECT_EQ(delegated.type(), t_delegate_connect);
    EXPECT_EQ(delegated.num(), num);
    raw.send(t_event, 105, 0, "early");  // before the confirm: the proxy is not linked yet
    raw.send(t_delegate_confirm, num);
    ASSERT_TRUE(event.links.wait_for(1));
    ASSERT_EQ(event.answers().size(), 1u);
    EXPECT_EQ(event.answers()[0].num, num);
    EXPECT_EQ(event.answers()[0].err, QUOR_ERR_NONE_);
    EXPECT_TRUE(event.is_linked());
    raw.send(t_delegate_confirm, num);  // the same answer twice
    raw.send(t_event, 106, 0, "fresh");
    ASSERT_TRUE(event.events.wait_for(3));
    EXPECT_EQ(event.received().back(), "fresh");
    EXPECT_EQ(event.received().size(), 3u) << "an event reached an unlinked proxy";
    EXPECT_EQ(event.unlinks.value(), 1u);
    EXPECT_EQ(event.links.value(), 1u);

    event.unlink();
    const Frame shutdown = next_frame(raw.fd);
    EXPECT_EQ(shutdown.type(), t_shutdown);
    EXPECT_EQ(shutdown.code(), c_code);
    EXPECT_EQ(shutdown.limit(), c_infinite);
    EXPECT_EQ(shutdown.size(), 0u);
    EXPECT_EQ(event.unlinks.value(), 1u) << "the proxy heard its own unlink";

    // Refusals: a reject through the promise, a delegated reject to on_link.
    std::thread refused([&] { linked = event.link(5.0); });
    const Frame again = next_frame(raw.fd);
    ASSERT_EQ(again.type(), t_connect);
    raw.send(t_reject, again.num(), QUOR_ERR_BUSY_);
    refused.join();
    EXPECT_EQ(linked, QUOR_ERR_BUSY_);
    ASSERT_EQ(event.delegate_link(&num, 5.0), QUOR_ERR_NONE_);
    ASSERT_EQ(next_frame(raw.fd).type(), t_delegate_connect);
    raw.send(t_delegate_reject, num, 0x1234);
    ASSERT_TRUE(event.links.wait_for(2));
    EXPECT_EQ(event.answers()[1].err, 0x1234);
    EXPECT_FALSE(event.is_linked());

    // Linked again, the stub's side goes away: on_unlink once with QUOR_ERR_DISCONNECTED_TCP_.
    std::thread relinker([&] { linked = event.link(5.0); });
    const Frame last = next_frame(raw.fd);
    raw.send(t_confirm, last.num());
    relinker.join();
    ASSERT_EQ(linked, QUOR_ERR_NONE_);
    ::shutdown(raw.fd, SHUT_RDWR);
    ASSERT_TRUE(event.unlinks.wait_for(2));
    EXPECT_EQ(event.unlinked()[1], QUOR_ERR_DISCONNECTED_TCP_);
    EXPECT_FALSE(event.is_linked());
    proxy.stop();
}

}  // namespace
}  // namespace link_test
