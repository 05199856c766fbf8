// UDP sockets and datagrams: reference counts, the datagram format checked byte by byte from
// raw sockets, gate-port substitution and source-specific multicast on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "raw_peers.hh"

namespace relay_test {
namespace {

constexpr IP c_loopback2 = 0x0200007F;  // 127.0.0.2

Bytes datagram(uint8_t _type, uint16_t _gport, uint16_t _code, uint32_t _size, size_t _carried,
               uint8_t _version = 2) {
    Bytes d = header(_type, _gport, _code, 1, 0, _size);
    d[0] = _version;
    for (size_t i = 0; i < _carried; ++i)
        d.push_back(uint8_t(i));
    return d;
}

// Waits (bounded) for the next datagram on _raw; true with it in _got_ (read into _capacity bytes).
bool next_datagram(int _raw, size_t _capacity, Bytes* _got_) {
    _got_->assign(_capacity, 0);
    return eventually([&] {
        const ssize_t n = ::recv(_raw, _got_->data(), _got_->size(), MSG_DONTWAIT);
        if (n < 0) return false;
        _got_->resize(size_t(n));
        return true;
    });
}

class Udp : public Relay_fixture {
protected:
    void SetUp() override {
        Relay_fixture::SetUp();
        Port p = 0;
        int probe = raw_udp(c_loopback, 0, false);
        p = local_port_of(probe);
        ::close(probe);
        port = p;
        ASSERT_EQ(add_udp(Address(0, port)), QUOR_ERR_NONE_);
    }
    void TearDown() override {
        del_udp(Address(0, port));
        Relay_fixture::TearDown();
    }
    Port port = 0;
};

TEST_F(Udp, SocketLivesWhileItHasUsersAndSharesItsPortWithOthers) {
    ASSERT_EQ(add_udp(Address(0, port)), QUOR_ERR_NONE_);
    Epoll_overlapped_ex* first = find_udp(port);
    ASSERT_NE(first, nullptr);
    del_udp(Address(0, port));
    EXPECT_EQ(find_udp(port), first) << "closed while a user is left";
    EXPECT_EQ(gp_relay->udp_refs.at(port), 1u);
    // Another process on this host binding the same port (with address reuse) succeeds.
    int other = raw_udp(0, port, true);
    ::close(other);
    del_udp(Address(0, port));
    EXPECT_EQ(find_udp(port), nullptr);
    del_udp(Address(0, port));  // a count already at 0 stays there
    EXPECT_EQ(gp_relay->udp_refs.count(port), 0u);
    ASSERT_EQ(add_udp(Address(0, port)), QUOR_ERR_NONE_);  // for TearDown
}

// Every datagram that is no well-formed message is read away and counted; the socket goes on
// receiving. One that carries more than its header's size is a message: it is taken with its
// first `size` payload bytes, the rest is not read.
TEST_F(Udp, MalformedDatagramsAreDiscardedCountedAndLaterOnesStillArrive) {
    int raw = raw_udp(c_loopback, 0, false);
    const Port raw_port = local_port_of(raw);
    const Drop_counts before = get_udp_drops(port);
    const struct Refused {
        Bytes sent;
        Drop_reason reason;
    } refused[] = {
        {Bytes{}, Drop_reason::malformed},                      // empty
        {Bytes{2, 6, 0, 0, 0}, Drop_reason::malformed},         // shorter than a header
        {datagram(6, 0, 1, 0, 0, 1), Drop_reason::malformed},   // version 1
        {datagram(6, 0, 2, 100, 50), Drop_reason::malformed},   // payload short of its size
        {datagram(6, 0, 2, 100, 99), Drop_reason::malformed},   // one byte short
        {datagram(6, 0, 4, 70000, 0), Drop_reason::malformed},  // a size no datagram can have
        {datagram(1, 0, 5, 0, 0), Drop_reason::unrouted},       // ctrl from the network
        {datagram(6, 4321, 6, 0, 0), Drop_reason::malformed},   // a stub's datagram with a proxy's gate port
        {datagram(48, 4321, 7, 0, 0), Drop_reason::unrouted},   // a call: never taken from a datagram
    };
    Drop_counts expected;
    for (const Refused& r : refused)
        ++expected.by_reason[size_t(r.reason)];
    struct Accepted {
        Bytes sent;
        Msg_code code;
        size_t payload;  // bytes 0, 1, 2, ... of the datagram's payload
    };
    const Accepted accepted[] = {
        {datagram(6, 0, 3, 100, 150), 3, 100},  // longer than its size: cut to it
        {datagram(6, 0, 8, 0, 5), 8, 0},        // size 0 with bytes behind the header
        {datagram(6, 0, 9, 4, 4), 9, 4},        // exactly its size
    };
    for (const Refused& r : refused)
        ASSERT_EQ(send_raw(raw, c_loopback, port, r.sent), 0);
    for (const Accepted& a : accepted)
        ASSERT_EQ(send_raw(raw, c_loopback, port, a.sent), 0);
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::datagram, std::size(accepted)));
    ASSERT_TRUE(eventually([&] { return get_udp_drops(port).since(before).total() == std::size(refused); }))
        << get_udp_drops(port).since(before).total();
    EXPECT_EQ(get_udp_drops(port).since(before).by_reason, expected.by_reason);
    std::vector<Delivered> got = Recorder::get().all();
    ASSERT_EQ(got.size(), std::size(accepted));
    for (size_t i = 0; i < got.size(); ++i) {
        const Accepted& a = accepted[i];
        EXPECT_EQ(got[i].pkt.header.code, a.code);
        EXPECT_EQ(got[i].pkt.get_data_size(), a.payload) << "code " << a.code;
        const auto payload = a.sent.begin() + sizeof(Header);
        EXPECT_EQ(got[i].payload, Bytes(payload, payload + long(a.payload))) << "code " << a.code;
        EXPECT_EQ(got[i].pkt.src.port, raw_port) << "gate port 0 keeps the sender's port";
        EXPECT_EQ(got[i].pkt.src.ip, c_loopback);
        EXPECT_EQ(got[i].pkt.dst.port, port);
    }
    ::close(raw);
}

TEST_F(Udp, AGatePortReplacesTheSourcePort) {
    int raw = raw_udp(c_loopback, 0, false);
    ASSERT_EQ(send_raw(raw, c_loopback, port, datagram(3, 4321, 9, 0, 0)), 0);
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl_datagram, 1));
    EXPECT_EQ(Recorder::get().all()[0].pkt.src.port, 4321);
    ::close(raw);
}

TEST_F(Udp, ADatagramTheSystemRefusesIsLostAndCounted) {
    const Drop_counts before = get_udp_drops(port);
    Token t = make_message(EMsg::datagram, 1, 1, Bytes(65500, 7));  // beyond what UDP carries
    Packet* pkt = t.get_header_packet();
    pkt->set_dst_ip(c_loopback);
    pkt->set_dst_port(port);
    ASSERT_EQ(send_udp(t, pkt), QUOR_ERR_NONE_);
    EXPECT_TRUE(eventually([&] { return get_udp_drops(port).since(before)[Drop_reason::failed_send] == 1; }));
    EXPECT_EQ(get_udp_drops(port).since(before).total(), 1u);
}

TEST_F(Udp, ADatagramLeavesFromItsPortForTheSamePortAsHeaderAndPayload) {
    // A receiver bound to 127.0.0.2 on the relay's port gets what the relay sends there.
    int raw = raw_udp(c_loopback2, port, true);
    Token t = make_message(EMsg::datagram, 0x0A0B, 7, Bytes{'x', 'y'});
    Packet* pkt = t.get_header_packet();
    pkt->set_dst_ip(c_loopback2);
    pkt->set_dst_port(port);
    ASSERT_EQ(send_udp(t, pkt), QUOR_ERR_NONE_);
    Bytes got(64, 0);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ASSERT_TRUE(eventually([&] {
        ssize_t n =
            ::recvfrom(raw, got.data(), got.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return false;
        got.resize(size_t(n));
        return true;
    }));
    ASSERT_EQ(got.size(), 22u);
    EXPECT_EQ(got[0], 2);
    EXPECT_EQ(got[1], 6);
    EXPECT_EQ(le16(got, 8), 0x0A0B);
    EXPECT_EQ(le16(got, 10), 7);
    EXPECT_EQ(le32(got, 16), 2u);
    EXPECT_EQ(got[20], 'x');
    EXPECT_EQ(got[21], 'y');
    EXPECT_EQ(ntohs(from.sin_port), port) << "leaves from the same port number";
    ::close(raw);
}

// One publication shares one data block among the messages that carry it (and a history that
// keeps it): each goes out with its own header in front of the same payload, and the relay
// never writes into the shared block, whose leading record belongs to no single message.
TEST_F(Udp, DatagramsSharingOneDataBlockGoOutWithTheirOwnHeadersAndLeaveTheBlockAlone) {
    int raw = raw_udp(c_loopback2, port, true);
    const Bytes payload{'s', 'h', 'a', 'r', 'e', 'd'};
    Token shared = make_message(EMsg::datagram, 0, 0, payload);
    auto* record = reinterpret_cast<uint8_t*>(shared.get_data_packet());
    std::memset(record, 0x5A, sizeof(Packet));
    for (Msg_code code : {Msg_code(0x21), Msg_code(0x22)}) {
        Token t = make_message(EMsg::datagram, code, code, Bytes{});
        t.set_data(shared);
        Packet* pkt = t.get_header_packet();
        pkt->set_data_size(Pksize(payload.size()));
        pkt->set_dst_ip(c_loopback2);
        pkt->set_dst_port(port);
        ASSERT_EQ(send_udp(t, pkt), QUOR_ERR_NONE_);
    }
    for (Msg_code code : {Msg_code(0x21), Msg_code(0x22)}) {
        Bytes got;
        ASSERT_TRUE(next_datagram(raw, 64, &got));
        ASSERT_EQ(got.size(), 20 + payload.size());
        EXPECT_EQ(le16(got, 8), code);
        EXPECT_EQ(le16(got, 10), code);
        EXPECT_EQ(Bytes(got.begin() + 20, got.end()), payload);
    }
    for (size_t i = 0; i < sizeof(Packet); ++i)
        ASSERT_EQ(record[i], 0x5A) << "the relay wrote into the shared block at byte " << i;
    shared.free();
    ::close(raw);
}

TEST_F(Udp, SendToAPortWithoutSocketLeavesTheTokenWithTheCaller) {
    Token t = make_message(EMsg::datagram, 1, 1, Bytes{});
    t.get_header_packet()->set_dst_port(Port(port + 1));
    EXPECT_EQ(send_udp(t, t.get_header_packet()), QUOR_ERR_OBJECT_IS_NOT_EXIST_);
    t.free();
}

class Udp_small_queue : public Udp {
protected:
    void SetUp() override {
        use_config("SEND_QUEUE_LIMIT=65536\nRECV_BACKLOG_LIMIT=16384\n");
        Udp::SetUp();
    }
};

// What the process received by UDP and has not handled is bounded for all sockets together: with
// the handlers stuck (the recorder holds what it gets), datagrams are handed up until their
// blocks hold more than RECV_BACKLOG_LIMIT, and the rest are dropped and counted. Once the held
// ones are released, datagrams are handed up again.
TEST_F(Udp_small_queue, DatagramsPastTheReceiveBacklogAreDroppedAndCounted) {
    constexpr size_t c_limit = 16384;
    constexpr size_t c_payload = 1024;
    constexpr size_t c_sent = 40;
    const size_t charge = 2 * packet_record_size + c_payload;
    const size_t taken = c_limit / charge + 1;  // the one that passes the bound is still taken
    const int raw = raw_udp(c_loopback, 0, false);
    const Drop_counts before = get_udp_drops(port);
    const auto dropped = [&] { return get_udp_drops(port).since(before)[Drop_reason::recv_backlog_full]; };
    Recorder::get().set_hold(true);
    for (size_t n = 0; n < c_sent; ++n)
        ASSERT_EQ(send_raw(raw, c_loopback, port, datagram(6, 0, uint16_t(n), c_payload, c_payload)), 0);
    ASSERT_TRUE(eventually([&] { return Recorder::get().count() + dropped() == c_sent; }))
        << "datagrams got lost on the way";
    EXPECT_EQ(Recorder::get().count(), taken);
    EXPECT_EQ(dropped(), c_sent - taken);
    EXPECT_EQ(get_udp_drops(port).since(before).total(), c_sent - taken);
    EXPECT_EQ(get_udp_backlog().backlog, taken * charge);
    EXPECT_LE(get_udp_backlog().backlog_peak, c_limit + charge);

    Recorder::get().set_hold(false);
    EXPECT_EQ(Recorder::get().release_held(), taken);
    EXPECT_EQ(get_udp_backlog().backlog, 0u);
    ASSERT_EQ(send_raw(raw, c_loopback, port, datagram(6, 0, 99, 4, 4)), 0);
    EXPECT_TRUE(Recorder::get().wait_count(EMsg::datagram, taken + 1));
    ::close(raw);
}

// The datagrams of one socket wait for the UDP sender thread in a queue bounded as a
// connection's is: here the sender is held up (the test holds the socket's send lock, which the
// sender needs for every datagram), and the queue takes datagrams until the next would pass the
// limit; that one is refused and stays with the caller. Once the sender goes on, every datagram
// the queue took goes out, in order.
TEST_F(Udp_small_queue, AFullQueueRefusesTheNextDatagramUntilTheSenderHasGoneOn) {
    constexpr size_t c_limit = 65536;
    constexpr size_t c_payload = 1024;
    const int raw = raw_udp(c_loopback2, port, true);
    size_t taken = 0;
    Error refused = QUOR_ERR_NONE_;
    {
        // In the relay's lock order: the table's lock, then the socket's.
        std::lock_guard<std::recursive_mutex> table(gp_relay->udp_refs_mutex);
        Epoll_overlapped_ex* r = find_udp(port);
        ASSERT_NE(r, nullptr);
        std::lock_guard<std::recursive_mutex> hold_sender(r->send_queue_lock);
        for (uint16_t n = 0; refused == QUOR_ERR_NONE_ && n < 1000; ++n) {
            Token t = make_message(EMsg::datagram, 1, n, Bytes(c_payload, uint8_t(n)));
            Packet* pkt = t.get_header_packet();
            pkt->set_dst_ip(c_loopback2);
            pkt->set_dst_port(port);
            refused = send_udp(t, pkt);
            if (refused == QUOR_ERR_NONE_) {
                ++taken;
            } else {
                t.free();  // a refused datagram stays with the caller
            }
        }
        const Queued_bytes q = get_udp_queued_bytes(port);
        EXPECT_EQ(q.now, taken * (20 + c_payload));
        EXPECT_LE(q.now, c_limit);
        EXPECT_GT(q.now + 20 + c_payload, c_limit) << "refused before the queue was full";
    }
    EXPECT_EQ(refused, QUOR_ERR_BUSY_LOCALHOST_);
    EXPECT_EQ(taken, c_limit / (20 + c_payload));
    for (size_t n = 0; n < taken; ++n) {
        Bytes got;
        ASSERT_TRUE(next_datagram(raw, 2048, &got)) << "datagram " << n << " never came";
        ASSERT_EQ(got.size(), 20 + c_payload);
        EXPECT_EQ(le16(got, 10), n) << "out of order";
    }
    EXPECT_TRUE(eventually([&] { return get_udp_queued_bytes(port).now == 0; }));
    ::close(raw);
}

// What piled up while the send worker was held goes out in a few wake-ups, in order, a datagram
// the system refuses among them lost and counted alone.
TEST_F(Udp, QueuedDatagramsGoOutTogetherInOrder) {
    constexpr uint16_t c_count = 200, c_refused = 77;
    const int raw = raw_udp(c_loopback2, port, true);
    const Drop_counts before = get_udp_drops(port);
    uint64_t passes_before = 0;
    {
        std::lock_guard<std::recursive_mutex> table(gp_relay->udp_refs_mutex);
        Epoll_overlapped_ex* r = find_udp(port);
        ASSERT_NE(r, nullptr);
        std::lock_guard<std::recursive_mutex> hold_sender(r->send_queue_lock);
        for (uint16_t n = 0; n < c_count; ++n) {
            // Beyond what UDP carries: the system refuses it.
            const size_t payload = n == c_refused ? 65500 : 8;
            Token t = make_message(EMsg::datagram, 1, n, Bytes(payload, uint8_t(n)));
            Packet* pkt = t.get_header_packet();
            pkt->set_dst_ip(c_loopback2);
            pkt->set_dst_port(port);
            ASSERT_EQ(send_udp(t, pkt), QUOR_ERR_NONE_);
        }
        passes_before = gp_relay->worker_passes[c_worker_udp_send].load();
    }
    for (uint16_t n = 0; n < c_count; ++n) {
        if (n == c_refused) continue;
        Bytes got;
        ASSERT_TRUE(next_datagram(raw, 64, &got)) << "datagram " << n << " never came";
        ASSERT_EQ(le16(got, 10), n) << "out of order";
    }
    EXPECT_TRUE(eventually([&] { return get_udp_queued_bytes(port).now == 0; }));
    const Drop_counts drops = get_udp_drops(port).since(before);
    EXPECT_EQ(drops[Drop_reason::failed_send], 1u);
    EXPECT_EQ(drops.total(), 1u);
    EXPECT_LT(gp_relay->worker_passes[c_worker_udp_send].load() - passes_before, uint64_t(c_count / 8))
        << "the worker woke about once per datagram";
    ::close(raw);
}

// Whether the kernel holds a source-specific membership of (_group, _source) in this namespace.
bool kernel_has_membership(IP _group, IP _source) {
    std::FILE* f = std::fopen("/proc/net/mcfilter", "r");
    if (f == nullptr) return false;
    char line[256];
    bool found = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned idx, mca, src, inc, exc;
        char dev[32];
        if (std::sscanf(line, "%u %31s 0x%x 0x%x %u %u", &idx, dev, &mca, &src, &inc, &exc) == 6 &&
            mca == ntohl(_group) && src == ntohl(_source))
            found = true;
    }
    std::fclose(f);
    return found;
}

int multicast_sender(IP _from) {
    int fd = raw_udp(_from, 0, false);
    in_addr ifaddr{};
    ifaddr.s_addr = c_loopback;
    EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr), 0);
    return fd;
}

TEST_F(Udp, SourceSpecificMulticastJoinDeliversOnlyTheChosenSource) {
    const IP group = 0x010101E8;  // 232.1.1.1
    ASSERT_EQ(add_membership(group, c_loopback, c_loopback, port), QUOR_ERR_NONE_);
    EXPECT_EQ(add_membership(group, c_loopback, c_loopback, Port(port + 1)), QUOR_ERR_OBJECT_IS_NOT_EXIST_);
    int from_source = multicast_sender(c_loopback);
    int from_other = multicast_sender(c_loopback2);
    ASSERT_EQ(send_raw(from_other, group, port, datagram(118, 0, 2, 0, 0)), 0);
    ASSERT_EQ(send_raw(from_source, group, port, datagram(118, 0, 1, 1, 1)), 0);
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::information_udp, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<Delivered> got = Recorder::get().all();
    ASSERT_EQ(got.size(), 1u) << "a datagram from another source got through";
    EXPECT_EQ(got[0].pkt.header.code, 1);
    drop_membership(group, c_loopback, c_loopback, port);
    ::close(from_source);
    ::close(from_other);
}

// Two users of one membership: the second join is counted, not refused by the kernel, and the
// group is left only by the last drop. A drop without a join changes nothing.
TEST_F(Udp, MembershipIsCountedPerGroupInterfaceAndSource) {
    const IP group = 0x020101E8;  // 232.1.1.2
    EXPECT_NE(add_membership(group, 0x0100000A, c_loopback, port), QUOR_ERR_NONE_)
        << "joined on an interface address nobody has";
    EXPECT_EQ(get_membership_users(group, 0x0100000A, c_loopback, port), 0u);
    ASSERT_EQ(add_membership(group, c_loopback, c_loopback, port), QUOR_ERR_NONE_);
    ASSERT_EQ(add_membership(group, c_loopback, c_loopback, port), QUOR_ERR_NONE_);
    EXPECT_EQ(get_membership_users(group, c_loopback, c_loopback, port), 2u);
    drop_membership(group, c_loopback, c_loopback2, port);  // another source: not counted
    drop_membership(group, c_loopback, c_loopback, port);
    EXPECT_TRUE(kernel_has_membership(group, c_loopback)) << "left while a user remained";
    int sender = multicast_sender(c_loopback);
    ASSERT_EQ(send_raw(sender, group, port, datagram(118, 0, 1, 0, 0)), 0);
    EXPECT_TRUE(Recorder::get().wait_count(EMsg::information_udp, 1));
    drop_membership(group, c_loopback, c_loopback, port);
    EXPECT_EQ(get_membership_users(group, c_loopback, c_loopback, port), 0u);
    EXPECT_FALSE(kernel_has_membership(group, c_loopback));
    ::close(sender);
}

// The port's last user closes its socket while a membership is still counted (a proxy's
// teardown ahead of its leave, or a reconnection): the socket of the port opened next joins
// again, and the drop that follows leaves it.
TEST_F(Udp, MembershipSurvivesTheSocketBeingClosedAndOpenedAgain) {
    const IP group = 0x030101E8;  // 232.1.1.3
    ASSERT_EQ(add_membership(group, c_loopback, c_loopback, port), QUOR_ERR_NONE_);
    del_udp(Address(0, port));
    EXPECT_FALSE(kernel_has_membership(group, c_loopback));
    ASSERT_EQ(add_udp(Address(0, port)), QUOR_ERR_NONE_);
    EXPECT_TRUE(kernel_has_membership(group, c_loopback));
    int sender = multicast_sender(c_loopback);
    ASSERT_EQ(send_raw(sender, group, port, datagram(118, 0, 1, 0, 0)), 0);
    EXPECT_TRUE(Recorder::get().wait_count(EMsg::information_udp, 1)) << "the new socket hears nothing";
    drop_membership(group, c_loopback, c_loopback, port);
    EXPECT_FALSE(kernel_has_membership(group, c_loopback));
    // Left while the socket was closed: nothing is joined again on the next opening.
    ASSERT_EQ(add_membership(group, c_loopback, c_loopback, port), QUOR_ERR_NONE_);
    del_udp(Address(0, port));
    drop_membership(group, c_loopback, c_loopback, port);
    ASSERT_EQ(add_udp(Address(0, port)), QUOR_ERR_NONE_);
    EXPECT_FALSE(kernel_has_membership(group, c_loopback));
    ::close(sender);
}

}  // namespace
}  // namespace relay_test
