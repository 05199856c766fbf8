// The datagram pattern between a stub and proxies of this process, over loopback UDP, and
// datagrams played by raw sockets: what a proxy takes, what it ignores, and what the library
// drops and counts.
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/Memory/quor_memory.hh>
#include <Quor/Quor_processor/routing.hh>

#include "datagram_fixture.hh"
#include "event_fixture.hh"
#include "relay/raw_peers.hh"

namespace link_test {
namespace {

using endpoint_test::connect;
using endpoint_test::Library;
using endpoint_test::queued_in_lane;
using endpoint_test::settle;
using endpoint_test::start_stub;
using endpoint_test::wait_until;
using endpoint_test::Watched_stub;
using relay_test::Bytes;
using relay_test::raw_udp;
using relay_test::send_raw;

constexpr IP c_lo = 0x0100007F;   // 127.0.0.1
constexpr IP c_lo2 = 0x0200007F;  // 127.0.0.2

using Datagram_test = Library;

// A stub with datagram codes 1 and 2, and a proxy of it that serves code 1 only.
struct Scene {
    Watched_stub stub;
    Stub_datagram code1{1, stub};
    Stub_datagram code2{2, stub};
    Proxy proxy;
    Booking_proxy_datagram got{proxy, 1};
    Port port = 0;

    ::testing::AssertionResult start(const std::string& _proxy_ip = "127.0.0.1") {
        port = start_stub(stub);
        if (port == 0) return ::testing::AssertionFailure() << "the stub did not start";
        return connect(proxy, stub, port, "", _proxy_ip);
    }
};

// A datagram as a stub sends it, with _carried payload bytes behind a header that claims _size.
Bytes datagram(uint16_t _code, uint32_t _size, const std::string& _carried, uint16_t _gport = 0) {
    Bytes d = relay_test::header(6, _gport, _code, 1, 0, _size);
    d.insert(d.end(), _carried.begin(), _carried.end());
    return d;
}

// Receives one datagram on _fd within a few seconds; empty when none came.
Bytes receive_raw(int _fd) {
    Bytes got(70000);
    ssize_t n = -1;
    wait_until([&] { return (n = ::recv(_fd, got.data(), got.size(), MSG_DONTWAIT)) >= 0; }, 5.0);
    got.resize(n < 0 ? 0 : size_t(n));
    return got;
}

// Adds or removes "broadcast 255.255.255.255 dev lo table local src 127.0.0.1" in this test's
// private namespace, where the limited broadcast has no route of its own. True when the kernel
// accepted it.
bool limited_broadcast_route_on_lo(bool _add) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    struct {
        nlmsghdr nh;
        rtmsg rt;
        char attrs[64];
    } req{};
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.nh.nlmsg_type = _add ? RTM_NEWROUTE : RTM_DELROUTE;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (_add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    req.rt.rtm_family = AF_INET;
    req.rt.rtm_dst_len = 32;
    req.rt.rtm_table = RT_TABLE_LOCAL;
    req.rt.rtm_protocol = RTPROT_BOOT;
    req.rt.rtm_scope = RT_SCOPE_LINK;
    req.rt.rtm_type = RTN_BROADCAST;
    auto add_attr = [&](unsigned short _type, uint32_t _value) {
        rtattr* attr =
            reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
        attr->rta_type = _type;
        attr->rta_len = RTA_LENGTH(sizeof _value);
        std::memcpy(RTA_DATA(attr), &_value, sizeof _value);
        req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_ALIGN(attr->rta_len);
    };
    add_attr(RTA_DST, QUOR_BROADCAST_IP_);
    add_attr(RTA_OIF, ::if_nametoindex("lo"));
    add_attr(RTA_PREFSRC, c_lo);
    bool ok = ::send(fd, &req, req.nh.nlmsg_len, 0) == ssize_t(req.nh.nlmsg_len);
    char answer[512];
    const ssize_t n = ok ? ::recv(fd, answer, sizeof answer, 0) : -1;
    const nlmsghdr* nh = reinterpret_cast<const nlmsghdr*>(answer);
    ok = n >= ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr))) && nh->nlmsg_type == NLMSG_ERROR &&
         static_cast<const nlmsgerr*>(NLMSG_DATA(nh))->error == 0;
    ::close(fd);
    return ok;
}

// Whether this namespace has a route for 255.255.255.255: a UDP connect looks the route up
// without sending anything.
bool limited_broadcast_has_route() {
    int fd = raw_udp(0, 0, true);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = QUOR_BROADCAST_IP_;
    a.sin_port = htons(9);
    const bool routed = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return routed;
}

TEST_F(Datagram_test, CastCarriesItsBytesToTheProxyOfItsStub) {
    {
        Stub idle;
        Stub_datagram unstarted(1, idle);
        EXPECT_EQ(unstarted.cast(c_lo, "a", 1), QUOR_ERR_IS_NOT_CREATED_);
        EXPECT_EQ(unstarted.broadcast("a", 1), QUOR_ERR_IS_NOT_CREATED_);
    }
    Scene s;
    ASSERT_TRUE(s.start());
    std::string most(QUOR_MAX_DATAGRAM_SIZE_, '\0');
    for (size_t i = 0; i < most.size(); ++i)
        most[i] = char(i * 7 + i / 256);
    struct Case {
        const char* what;
        const void* data;
        Pksize size;
        std::string expected;
    };
    const Case cases[] = {
        {"no bytes", nullptr, 0, Booking_proxy_datagram::c_none},
        {"a null pointer with a size", nullptr, 5, Booking_proxy_datagram::c_none},
        {"a buffer with size 0", "x", 0, Booking_proxy_datagram::c_none},
        {"one byte", "a", 1, "a"},
        {"the most a datagram carries", most.data(), QUOR_MAX_DATAGRAM_SIZE_, most},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s.code1.cast(c_lo, c.data, c.size), QUOR_ERR_NONE_) << c.what;
    const std::string too_many(QUOR_MAX_DATAGRAM_SIZE_ + 1, 'x');
    EXPECT_EQ(s.code1.cast(c_lo, too_many.data(), Pksize(too_many.size())), QUOR_ERR_TOO_BIG_SIZE_);
    ASSERT_EQ(s.code1.cast(c_lo, "last", 4), QUOR_ERR_NONE_);

    ASSERT_TRUE(wait_until([&] { return s.got.count() >= std::size(cases) + 1; }));
    settle();
    const std::vector<Received_datagram> got = s.got.received();
    ASSERT_EQ(got.size(), std::size(cases) + 1) << "the refused cast sent something";
    for (size_t i = 0; i < got.size(); ++i) {
        const char* what = i < std::size(cases) ? cases[i].what : "the last";
        EXPECT_EQ(got[i].bytes, i < std::size(cases) ? cases[i].expected : "last") << what;
        EXPECT_EQ(got[i].ip, c_lo) << what;
        EXPECT_EQ(got[i].port, s.port) << what;
        EXPECT_GE(got[i].elapsed, 0.0) << what;
        EXPECT_LT(got[i].elapsed, 10.0) << what;
    }
}

TEST_F(Datagram_test, ACodeTheProxyDoesNotServeIsIgnored) {
    Scene s;
    ASSERT_TRUE(s.start());
    const Drop_counts before = get_udp_drops(s.port);
    ASSERT_EQ(s.code2.cast(c_lo, "unserved", 8), QUOR_ERR_NONE_);
    ASSERT_EQ(s.code1.cast(c_lo, "served", 6), QUOR_ERR_NONE_);
    ASSERT_TRUE(wait_until([&] { return s.got.count() == 1; }));
    settle();
    EXPECT_EQ(s.got.bytes(), std::vector<std::string>{"served"});
    EXPECT_EQ(get_udp_drops(s.port).since(before).total(), 0u) << "a well-formed datagram was refused";
    EXPECT_TRUE(s.proxy.is_connected());
}

TEST_F(Datagram_test, DatagramsOfOneCodeRunOneAtATimeInArrivalOrder) {
    Scene s;
    Booking_proxy_datagram other(s.proxy, 2);
    ASSERT_TRUE(s.start());
    s.got.hold();
    for (const char* bytes : {"a", "b", "c"})
        ASSERT_EQ(s.code1.cast(c_lo, bytes, 1), QUOR_ERR_NONE_);
    const Msg_addr lane{s.port, 1, QUOR_TRANSACTION_DATAGRAM_};
    EXPECT_TRUE(wait_until([&] { return queued_in_lane(lane) == 2; })) << "queued: " << queued_in_lane(lane);
    // Another code is not held up by the first.
    ASSERT_EQ(s.code2.cast(c_lo, "z", 1), QUOR_ERR_NONE_);
    EXPECT_TRUE(wait_until([&] { return other.count() == 1; }));
    EXPECT_EQ(s.got.count(), 0u);
    s.got.release();
    ASSERT_TRUE(wait_until([&] { return s.got.count() == 3; }));
    EXPECT_EQ(s.got.bytes(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(s.got.most_at_once(), 1);
}

// The wire form of a cast, read by a raw socket on another loopback address of the stub's port:
// the header is a plain one with the stub's own message numbers, which its other messages use
// as well.
TEST_F(Datagram_test, CastsCarryTheStubsMessageNumbersOnThePlainWireForm) {
    Scene s;
    Booking_stub_event publisher(s.stub, 5);
    Booking_proxy_event subscriber(s.proxy, 5);
    ASSERT_TRUE(s.start());
    ASSERT_EQ(subscriber.link(), QUOR_ERR_NONE_);
    int raw = raw_udp(c_lo2, s.port, true);

    ASSERT_EQ(s.code1.cast(c_lo2, "ab", 2), QUOR_ERR_NONE_);
    const Bytes first = receive_raw(raw);
    ASSERT_EQ(publisher.notify("e", 1), QUOR_ERR_NONE_);
    ASSERT_TRUE(subscriber.events.wait_for(1));
    ASSERT_EQ(s.code2.cast(c_lo2, nullptr, 0), QUOR_ERR_NONE_);
    const Bytes second = receive_raw(raw);

    ASSERT_EQ(first.size(), 22u);
    EXPECT_EQ(first[0], 2) << "version";
    EXPECT_EQ(first[1], 6) << "type datagram";
    EXPECT_EQ(relay_test::le16(first, 2), 0) << "no gate port";
    EXPECT_EQ(relay_test::le16(first, 4), 0xFFFF) << "no time limit";
    EXPECT_EQ(relay_test::le16(first, 8), 1) << "code";
    EXPECT_EQ(relay_test::le32(first, 12), 0u) << "error";
    EXPECT_EQ(relay_test::le32(first, 16), 2u) << "size";
    EXPECT_EQ(first[20], 'a');
    EXPECT_EQ(first[21], 'b');
    ASSERT_EQ(second.size(), 20u) << "a datagram without bytes is its header alone";
    EXPECT_EQ(relay_test::le16(second, 8), 2);
    EXPECT_EQ(relay_test::le32(second, 16), 0u);
    EXPECT_EQ(uint16_t(relay_test::le16(second, 10) - relay_test::le16(first, 10)), 2)
        << "the notification between them took the number in between";
    ::close(raw);
    // The proxy goes first, so that the stub's on_unlink has run before the event is destroyed.
    EXPECT_TRUE(disconnect({&s.proxy}, s.stub));
}

// A datagram goes to the proxy of exactly its source address, else to the first one of its port.
TEST_F(Datagram_test, ASourceDifferingOnlyInIpIsDeliveredByPort) {
    Scene s;
    ASSERT_TRUE(s.start("127.0.0.2"));  // the proxy knows its stub as 127.0.0.2
    Address mine, stub;
    ASSERT_EQ(s.proxy.get_address(&mine, &stub), QUOR_ERR_NONE_);
    ASSERT_EQ(stub.ip, c_lo2);
    ASSERT_EQ(s.code1.cast(c_lo, "by port", 7), QUOR_ERR_NONE_);  // leaves from 127.0.0.1
    ASSERT_TRUE(wait_until([&] { return s.got.count() == 1; }));
    EXPECT_EQ(s.got.received()[0].ip, c_lo) << "the source as it came";
    EXPECT_EQ(s.got.received()[0].port, s.port);

    // With a proxy of the exact address in the process, that one takes it, and only that one.
    Proxy exact;
    Booking_proxy_datagram exact_got(exact, 1);
    ASSERT_TRUE(connect(exact, s.stub, s.port, "", "127.0.0.1"));
    ASSERT_EQ(s.code1.cast(c_lo, "exact", 5), QUOR_ERR_NONE_);
    ASSERT_TRUE(wait_until([&] { return exact_got.count() == 1; }));
    settle();
    EXPECT_EQ(s.got.count(), 1u);
    EXPECT_EQ(exact_got.bytes(), std::vector<std::string>{"exact"});
}

// The private namespace has no route for 255.255.255.255 until the test makes one on loopback.
TEST_F(Datagram_test, BroadcastIsLostAndCountedWithoutARouteAndDeliveredOnceWithOne) {
    Scene s;
    ASSERT_TRUE(s.start());
    if (limited_broadcast_has_route())
        GTEST_SKIP() << "255.255.255.255 has a route here: a broadcast would leave this process's namespace";
    const Drop_counts dropped_before = get_process_drops();
    EXPECT_EQ(s.code1.broadcast("lost", 4), QUOR_ERR_NONE_);
    EXPECT_TRUE(
        wait_until([&] { return get_process_drops().since(dropped_before)[Drop_reason::failed_send] == 1; }));
    ASSERT_EQ(s.code1.cast(c_lo, "after", 5), QUOR_ERR_NONE_);
    ASSERT_TRUE(wait_until([&] { return s.got.count() == 1; }));
    EXPECT_EQ(s.got.bytes(), std::vector<std::string>{"after"}) << "the lost broadcast arrived after all";

    ASSERT_TRUE(limited_broadcast_route_on_lo(true));
    const size_t before = s.got.count();
    ASSERT_EQ(s.code1.broadcast("all", 3), QUOR_ERR_NONE_);
    ASSERT_TRUE(wait_until([&] { return s.got.count() == before + 1; }));
    settle();
    EXPECT_EQ(s.got.count(), before + 1) << "delivered more than once";
    EXPECT_EQ(s.got.received().back().bytes, "all");
    EXPECT_EQ(s.got.received().back().port, s.port);
    EXPECT_TRUE(limited_broadcast_route_on_lo(false));
}

// What the network may send to a proxy's port: every malformed datagram is read away and counted
// by the relay, one from a port no proxy here talks to is counted by the processor, and none
// reaches a handler; well-formed ones from the stub's port on another address still do, one with
// more bytes than its size with the first size of them.
TEST_F(Datagram_test, UntrustedDatagramsAreDroppedAndCounted) {
    Scene s;
    ASSERT_TRUE(s.start());
    int from_stub_port = raw_udp(c_lo2, s.port, true);
    int from_elsewhere = raw_udp(c_lo, 0, true);
    const Drop_counts socket_before = get_udp_drops(s.port);
    const Drop_counts process_before = get_process_drops();
    Bytes version1 = datagram(1, 0, "");
    version1[0] = 1;
    const Bytes malformed[] = {
        Bytes{},                                // empty
        Bytes{2, 6, 0, 0, 0xFF, 0xFF},          // shorter than a header
        version1,                               // another version
        datagram(1, 10, "short"),               // fewer bytes than its size
        datagram(1, 70000, ""),                 // a size no datagram has
        datagram(1, 0, "", 4321),               // a gate port
        relay_test::header(48, 0, 1, 1, 0, 0),  // a call
        relay_test::header(69, 0, 1, 1, 0, 0),  // an event: only over TCP
    };
    for (const Bytes& bytes : malformed)
        ASSERT_EQ(send_raw(from_stub_port, c_lo, s.port, bytes), 0);
    ASSERT_EQ(send_raw(from_elsewhere, c_lo, s.port, datagram(1, 3, "not")), 0);
    ASSERT_EQ(send_raw(from_stub_port, c_lo, s.port, datagram(1, 2, "longer")), 0);
    ASSERT_EQ(send_raw(from_stub_port, c_lo, s.port, datagram(1, 2, "ok")), 0);

    ASSERT_TRUE(wait_until([&] { return s.got.count() == 2; }));
    EXPECT_TRUE(wait_until([&] {
        return get_udp_drops(s.port).since(socket_before).total() == std::size(malformed);
    })) << get_udp_drops(s.port).since(socket_before).total();
    // The one from elsewhere passed the socket and found no proxy.
    const size_t unrouted_above = get_process_drops().since(process_before)[Drop_reason::unrouted] -
                                  get_udp_drops(s.port).since(socket_before)[Drop_reason::unrouted];
    EXPECT_GE(unrouted_above, 1u) << "routed before the last one, in queue order";
    settle();
    ASSERT_EQ(s.got.count(), 2u);
    const std::vector<std::string> expected{"lo", "ok"};
    for (size_t i = 0; i < expected.size(); ++i) {
        const Received_datagram got = s.got.received()[i];
        EXPECT_EQ(got.bytes, expected[i]);
        EXPECT_EQ(got.ip, c_lo2);
        EXPECT_EQ(got.port, s.port);
    }
    EXPECT_TRUE(s.proxy.is_connected());
    ::close(from_stub_port);
    ::close(from_elsewhere);
}

// An object built on a given proxy that deletes itself inside on_datagram: the proxy stops, and
// later datagrams of its stub find no proxy.
class Self_deleting_datagram : public Proxy_datagram {
public:
    Self_deleting_datagram(const Proxy& _proxy, endpoint_test::Counter* _done_)
        : Proxy(_proxy), Proxy_datagram(1, _proxy), done_(_done_) {}

private:
    void on_datagram(Address, const void* _buf_, Pksize _size, double) override {
        endpoint_test::Counter* done = done_;
        const std::string bytes(static_cast<const char*>(_buf_), _size);
        delete this;
        if (bytes == "bye") done->add();
    }
    endpoint_test::Counter* done_;
};

TEST_F(Datagram_test, AnObjectDeletedInsideItsOwnHandler) {
    Watched_stub stub;
    Stub_datagram caster(1, stub);
    Proxy proxy;
    endpoint_test::Counter done;
    new Self_deleting_datagram(proxy, &done);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(connect(proxy, stub, port));
    ASSERT_EQ(caster.cast(c_lo, "bye", 3), QUOR_ERR_NONE_);
    ASSERT_TRUE(done.wait_for(1));
    EXPECT_FALSE(proxy.is_started());
    const Drop_counts before = get_process_drops();
    ASSERT_EQ(caster.cast(c_lo, "again", 5), QUOR_ERR_NONE_);
    EXPECT_TRUE(wait_until([&] { return get_process_drops().since(before)[Drop_reason::unrouted] > 0; }));
}

// A datagram handler that takes a millisecond; it books what it got and the most datagrams it
// ever saw waiting behind it in its lane.
class Slow_datagram : public Proxy_datagram {
public:
    Slow_datagram(const Proxy& _proxy, Msg_code _code) : Proxy(_proxy), Proxy_datagram(_code, _proxy) {}
    void set_lane(Msg_addr _lane) { lane_ = _lane; }
    std::atomic<size_t> received{0}, most_waiting{0};

private:
    void on_datagram(Address, const void*, Pksize, double) override {
        ++received;
        const size_t waiting = queued_in_lane(lane_);
        if (waiting > most_waiting) most_waiting = waiting;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Msg_addr lane_{};
};

class Echo_call : public Stub_call {
public:
    explicit Echo_call(const Stub& _stub) : Stub(_stub), Stub_call(5, 64, _stub) {}

private:
    Error on_call(Address, const void* _in_, Pksize _in_size, void* _out_, Pksize* _out_size_, double,
                  double) override {
        std::memcpy(_out_, _in_, std::min(_in_size, *_out_size_));
        *_out_size_ = std::min(_in_size, *_out_size_);
        return QUOR_ERR_NONE_;
    }
};

// 100,000 casts of 1 KiB toward a proxy whose on_datagram takes 1 ms. What the receiving process
// keeps waiting for the handler stays within RECV_BACKLOG_LIMIT (the rest is dropped and
// counted), the sending stub's datagram queue stays within SEND_QUEUE_LIMIT and refuses casts
// beyond it, and calls on another code are answered throughout.
TEST_F(Datagram_test, AFloodIsShedByTheReceiverAndBoundedAtTheSender) {
    Watched_stub stub;
    Stub_datagram caster(1, stub);
    Echo_call echo(stub);
    Proxy proxy;
    Slow_datagram slow(proxy, 1);
    Proxy_call call(5, proxy);
    const Port port = start_stub(stub);
    ASSERT_NE(port, 0);
    slow.set_lane(Msg_addr{port, 1, QUOR_TRANSACTION_DATAGRAM_});
    ASSERT_TRUE(connect(proxy, stub, port));

    const Drop_counts dropped_before = get_udp_drops(port);
    constexpr size_t c_casts = 100000;
    std::atomic<size_t> cast_ok{0}, cast_busy{0};
    std::atomic<bool> flooding{true};
    const auto begin = std::chrono::steady_clock::now();
    std::thread flood([&] {
        std::vector<char> bytes(1024, 'd');
        const auto end = begin + std::chrono::seconds(30);
        for (size_t i = 0; i < c_casts && std::chrono::steady_clock::now() < end; ++i) {
            const Error e = caster.cast(c_lo, bytes.data(), Pksize(bytes.size()));
            if (e == QUOR_ERR_NONE_) {
                ++cast_ok;
            } else {
                EXPECT_EQ(e, QUOR_ERR_BUSY_LOCALHOST_);
                ++cast_busy;
                std::this_thread::yield();
            }
        }
        flooding = false;
    });
    // The stub that answers shares this process's queue with the flood: a call that finds the
    // queue over the call threshold is refused at once with QUOR_ERR_BUSY_. None may go
    // unanswered.
    size_t calls = 0, answered = 0, busy = 0;
    while (flooding) {
        char answer[64];
        Pksize size = sizeof answer;
        ++calls;
        const Error e = call.await_return(call.async_call("ping", 4, 5.0), answer, &size, nullptr);
        answered += e == QUOR_ERR_NONE_ && size == 4 && std::memcmp(answer, "ping", 4) == 0;
        busy += e == QUOR_ERR_BUSY_;
    }
    flood.join();
    const double seconds = endpoint_test::seconds_since(begin);
    const Queued_bytes udp = get_udp_queued_bytes(port);
    const Queued_bytes waiting = get_udp_backlog();
    const Drop_counts socket_drops = get_udp_drops(port).since(dropped_before);
    const size_t dropped = socket_drops[Drop_reason::recv_backlog_full];
    std::printf(
        "%zu casts of 1 KiB in %.1f s toward a 1 ms on_datagram: %zu refused by the stub's full datagram "
        "queue (at most %zu bytes queued); %zu handled, %zu dropped by the receiver, at most %zu "
        "datagrams (%zu bytes) waiting for the handler; of %zu calls meanwhile %zu answered, %zu refused "
        "busy\n",
        cast_ok + cast_busy, seconds, cast_busy.load(), udp.peak, slow.received.load(), dropped,
        slow.most_waiting.load(), waiting.backlog_peak, calls, answered, busy);
    EXPECT_LE(waiting.backlog_peak, (size_t(4) << 20) + 2 * packet_record_size + 1024)
        << "datagrams piled up behind their handler";
    EXPECT_LE(udp.peak, size_t(4) << 20) << "the datagram queue grew past its bound";
    EXPECT_EQ(socket_drops[Drop_reason::send_queue_full], cast_busy.load())
        << "a refused cast went uncounted";
    EXPECT_GT(answered, 0u);
    EXPECT_EQ(answered + busy, calls) << "a call went unanswered during the flood";
    // What waits is handled in the end (slowly where a sanitizer slows the handler down).
    EXPECT_TRUE(wait_until(
        [&] {
            return queued_in_lane(Msg_addr{port, 1, QUOR_TRANSACTION_DATAGRAM_}) == 0;
        },
        120.0));
}

}  // namespace
}  // namespace link_test
