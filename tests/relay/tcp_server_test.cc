// The server side of a connection, driven from a raw socket that plays the proxy.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "relay_harness.hh"

namespace relay_test {
namespace {

// Tests the relay's server side by registering a stub listener with add_server and driving it from
// raw sockets that play proxies. connect_proxy sends a greeting, reads the relay's 1024-byte
// answer and waits until the Recorder holds the connected message for that socket's port. The
// tests then write hand-built headers and payloads and check three things: what the Recorder was
// handed, the bytes the relay writes back, and the drop counters. They also inspect relay records
// directly, holding each map's or queue's lock while they do so. The remaining tests cover refusal
// by the delivery function, teardown by the peer or by del_server, and connections still in their
// greeting.
struct Raw_proxy {
    int fd = -1;
    Port port = 0;  // the raw socket's own port: the proxy address as the stub accepts it
    Bytes server_greeting;
};

class Server_side : public Relay_fixture {
protected:
    void SetUp() override {
        Relay_fixture::SetUp();
        // Port 0 lets add_server choose a free port and write it back into stub, which the next
        // check relies on.
        stub = Address(0, 0, "stubA");
        ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
        ASSERT_NE(stub.port, 0);
    }

    // Connects and greets; waits for the connected message.
    Raw_proxy connect_proxy(const std::string& _id = "proxyA") {
        Raw_proxy p;
        p.fd = raw_connect(stub.port);
        p.port = local_port_of(p.fd);
        // The greeting names this socket's own port as sender and the stub's as receiver, matching
        // what the relay sees on accept.
        send_all(p.fd, greeting(_id, p.port, stub.port));
        // The relay answers with its own 1024-byte greeting before it reports the connection, so
        // this read must come first.
        EXPECT_TRUE(read_exact(p.fd, 1024, &p.server_greeting));
        // Matching on the source port keeps an earlier proxy's connected message from satisfying
        // the wait.
        EXPECT_TRUE(Recorder::get().wait_for([&](const std::vector<Delivered>& _items) {
            for (const Delivered& d : _items)
                if (d.pkt.header.code == c_mccr_tcp_connected_from_client && d.pkt.src.port == p.port)
                    return true;
            return false;
        }));
        return p;
    }

    Address proxy_addr(const Raw_proxy& _p) { return Address(c_loopback, _p.port); }

    // Returns size_t(-1) when no established record exists, so a wait for a count cannot mistake a
    // vanished connection for an empty queue; the map lock is taken before the record's queue
    // lock.
    size_t ack_wait_size(const Raw_proxy& _p) {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->establish_server_map_lock);
        auto it = gp_relay->establish_server_map.find(proxy_addr(_p));
        if (it == gp_relay->establish_server_map.end()) return size_t(-1);
        std::lock_guard<std::recursive_mutex> q(it->second->ack_wait_q_lock);
        return it->second->ack_wait_q.size();
    }

    Address stub;
};

TEST_F(Server_side, GreetingAnswersWithStubNameAndPortsAndReportsBothEnds) {
    Raw_proxy p = connect_proxy();
    const Bytes& g = p.server_greeting;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&g[892])), "stubA");
    // "stubA" fills bytes 892 to 896, so every byte from 897 up to the port fields at 1020 must be
    // zero.
    for (size_t i = 892 + 5; i < 1020; ++i)
        ASSERT_EQ(g[i], 0) << "id not zero-filled at " << i;
    EXPECT_EQ(le16(g, 1020), stub.port);  // port_of_sender
    EXPECT_EQ(le16(g, 1022), p.port);     // port_of_receiver: the proxy as accepted

    std::vector<Delivered> got = Recorder::get().all();
    ASSERT_EQ(got.size(), 1u);
    const Packet& c = got[0].pkt;
    EXPECT_EQ(c.header.type, EMsg::ctrl);
    EXPECT_EQ(c.header.code, c_mccr_tcp_connected_from_client);
    EXPECT_EQ(c.header.error, 0);
    EXPECT_EQ(c.header.size, 0u);
    // The connected message carries the proxy's accepted port as its gate port.
    EXPECT_EQ(c.header.gport, p.port);
    EXPECT_EQ(c.src.port, p.port);
    EXPECT_EQ(c.src.ip, c_loopback);
    EXPECT_STREQ(c.src.id, "proxyA");
    EXPECT_EQ(c.dst.port, stub.port);
    EXPECT_EQ(c.dst.ip, QUOR_LOCAL_HOST_);

    ::close(p.fd);
    // Waits for any second delivery, which must be the single disconnect checked below.
    ASSERT_TRUE(
        Recorder::get().wait_for([](const std::vector<Delivered>& _items) { return _items.size() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a wrong second report
    EXPECT_EQ(Recorder::get().count_of(EMsg::ctrl, c_mccr_tcp_disconnected_from_client), 1u);
    // Index 1 is the disconnect, since the connected message was the only earlier delivery.
    EXPECT_EQ(Recorder::get().all()[1].pkt.header.error, QUOR_ERR_DISCONNECTED_TCP_);
}

TEST_F(Server_side, MessagesAreFramedByTheirHeaderSize) {
    Raw_proxy p = connect_proxy();
    Recorder::get().clear();
    // Both messages go out in one write, so only the header's size field separates them: the
    // 20-byte header plus 5 payload bytes puts the signal's header at offset 25.
    Bytes stream = header(48, p.port, 7, 1, 0, 5);  // call with "hello"
    for (char c : std::string("hello"))
        stream.push_back(uint8_t(c));
    Bytes sig = header(32, p.port, 8, 2, 0, 0);  // signal without payload
    stream.insert(stream.end(), sig.begin(), sig.end());
    send_all(p.fd, stream);
    ASSERT_TRUE(Recorder::get().wait_for([](const std::vector<Delivered>& _i) { return _i.size() >= 2; }));
    std::vector<Delivered> got = Recorder::get().all();
    EXPECT_EQ(got[0].type(), EMsg::call);
    EXPECT_EQ(got[0].pkt.header.code, 7);
    EXPECT_EQ(got[0].pkt.header.num, 1);
    EXPECT_EQ(got[0].payload, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(got[0].pkt.src.port, p.port);
    EXPECT_EQ(got[0].pkt.dst.port, stub.port);
    EXPECT_EQ(got[1].type(), EMsg::signal);
    EXPECT_EQ(got[1].pkt.header.size, 0u);
    EXPECT_TRUE(got[1].payload.empty());
    ::close(p.fd);
}

TEST_F(Server_side, ReturnInTwoSegmentsIsAcknowledgedOnceBeforeItsPayloadIsRead) {
    Raw_proxy p = connect_proxy();
    Recorder::get().clear();
    // The two trailing header values are expected back unchanged in the acknowledgement.
    const Bytes h = header(17, p.port, 0x1234, 9, 0, 3, 0x8020, 0x0010);  // callback_return
    // Splitting after 7 of the 20 header bytes makes the relay assemble the header across two
    // reads.
    send_all(p.fd, Bytes(h.begin(), h.begin() + 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send_all(p.fd, Bytes(h.begin() + 7, h.end()));
    Bytes ack;
    ASSERT_TRUE(read_exact(p.fd, 20, &ack));  // the payload has not even been sent yet
    // The acknowledgement is type 20 with size 0, repeating code, num and the trailing values of
    // the return.
    EXPECT_EQ(ack, header(20, p.port, 0x1234, 9, 0, 0, 0x8020, 0x0010));
    EXPECT_EQ(Recorder::get().count(), 0u);
    send_all(p.fd, Bytes{1, 2, 3});
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::callback_return, 1));
    EXPECT_EQ(Recorder::get().all()[0].payload, (Bytes{1, 2, 3}));
    Bytes more;
    // No byte may follow within 300 ms, which proves the payload read did not trigger a second
    // acknowledgement.
    EXPECT_FALSE(read_exact(p.fd, 1, &more, std::chrono::milliseconds(300))) << "a second acknowledgement";
    ::close(p.fd);
}

TEST_F(Server_side, OneAcknowledgementRetiresTheOlderOfTwoReturns) {
    Raw_proxy p = connect_proxy();
    // Both returns are written and then kept waiting for acknowledgement, so the queue holds 2
    // before any ack arrives.
    for (Msg_num num : {Msg_num(21), Msg_num(22)}) {
        Token t = make_message(EMsg::call_return, 5, num, Bytes{9});
        ASSERT_EQ(send_tcp_server(proxy_addr(p), t, t.get_header_packet()), QUOR_ERR_NONE_);
    }
    Bytes h, pl;
    ASSERT_TRUE(read_message(p.fd, &h, &pl));
    EXPECT_EQ(h[1], 49);
    EXPECT_EQ(le16(h, 2), 0) << "a stub's messages carry no gate port";
    EXPECT_EQ(le16(h, 10), 21);
    ASSERT_TRUE(read_message(p.fd, &h, &pl));
    EXPECT_EQ(le16(h, 10), 22);
    EXPECT_EQ(ack_wait_size(p), 2u);

    const Drop_counts before = get_process_drops();
    send_all(p.fd, header(20, p.port, 5, 22, 0, 0));  // callback_return_ack: not this side's
    send_all(p.fd, header(52, p.port, 5, 22, 0, 0));  // call_return_ack, naming the younger
    ASSERT_TRUE(eventually([&] { return ack_wait_size(p) == 1u; }));
    // Only the callback_return_ack is dropped; it is counted as unrouted on this connection as
    // well as process-wide.
    EXPECT_EQ(get_process_drops().since(before).total(), 1u);
    EXPECT_EQ(get_connection_drops(proxy_addr(p), true)[Drop_reason::unrouted], 1u);
    {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->establish_server_map_lock);
        auto* r = gp_relay->establish_server_map.at(proxy_addr(p));
        std::lock_guard<std::recursive_mutex> q(r->ack_wait_q_lock);
        EXPECT_EQ(r->ack_wait_q.front().get_header_packet()->header.num, 22)
            << "strict order: the older left";
    }
    ::close(p.fd);
}

TEST_F(Server_side, MessagesNoProcessorCouldRouteAreDroppedAndTheConnectionGoesOn) {
    Raw_proxy p = connect_proxy();
    Recorder::get().clear();
    const Drop_counts before = get_process_drops();
    struct Case {
        uint8_t type;
        uint16_t gport;
        uint32_t size;
        Drop_reason reason;
    };
    // Every case shares one stream with a valid call at its end; each dropped message's 0xEE
    // payload must be skipped by exactly its size, or the final call would be misframed.
    const Case cases[] = {
        {1, p.port, 4, Drop_reason::unrouted},    // ctrl: only the relay itself produces these
        {3, p.port, 0, Drop_reason::unrouted},    // ctrl_datagram: UDP only
        {200, p.port, 2, Drop_reason::unrouted},  // no such type
        {49, p.port, 1, Drop_reason::unrouted},   // call_return: an answer travelling the wrong way
        {16, p.port, 0, Drop_reason::unrouted},   // callback: a stub's request arriving at a stub
        {48, 0, 0, Drop_reason::malformed},       // call without the proxy's gate port
    };
    // One count per case: five unrouted and one malformed, compared below per connection and per
    // process.
    Drop_counts expected;
    Bytes stream;
    for (const Case& c : cases) {
        ++expected.by_reason[size_t(c.reason)];
        Bytes h = header(c.type, c.gport, 1, 1, 0, c.size);
        stream.insert(stream.end(), h.begin(), h.end());
        stream.insert(stream.end(), c.size, 0xEE);
    }
    Bytes ok = header(48, p.port, 77, 3, 0, 1);
    stream.insert(stream.end(), ok.begin(), ok.end());
    stream.push_back(0x42);
    send_all(p.fd, stream);
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::call, 1));
    std::vector<Delivered> got = Recorder::get().all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pkt.header.code, 77);
    EXPECT_EQ(got[0].payload, Bytes{0x42});
    EXPECT_EQ(get_connection_drops(proxy_addr(p), true).by_reason, expected.by_reason);
    EXPECT_EQ(get_process_drops().since(before).by_reason, expected.by_reason);
    ::close(p.fd);
}

TEST_F(Server_side, RefusedMessagesAreFreedAndTheConnectionGoesOn) {
    Raw_proxy p = connect_proxy();
    // While refusal is on, the delivery function rejects what it is handed; the wait confirms
    // exactly one refusal before it is lifted.
    Recorder::get().set_refuse(true);
    send_all(p.fd, header(48, p.port, 1, 1, 0, 3));
    send_all(p.fd, Bytes{1, 2, 3});
    ASSERT_TRUE(eventually([] { return Recorder::get().refused_count() == 1; }));
    Recorder::get().set_refuse(false);
    // A second call with code 2 shows that reading continues past the refused message.
    send_all(p.fd, header(48, p.port, 2, 2, 0, 0));
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::call, 1));
    EXPECT_EQ(Recorder::get().all().back().pkt.header.code, 2);
    ::close(p.fd);  // the leak check of the fixture covers the refused token
}

TEST_F(Server_side, GreetingIdWithoutTerminatingZeroIsReadAs127Characters) {
    // A 128-character id with no terminating zero is stored as 127 characters plus the terminator
    // in the record's remote_addr.
    Raw_proxy p = connect_proxy(std::string(128, 'x'));
    std::lock_guard<std::recursive_mutex> lock(gp_relay->establish_server_map_lock);
    auto it = gp_relay->establish_server_map.find(proxy_addr(p));
    ASSERT_NE(it, gp_relay->establish_server_map.end());
    EXPECT_EQ(std::strlen(it->second->remote_addr.id), 127u);
    ::close(p.fd);
}

TEST_F(Server_side, SendToAnAddressWithoutConnectionLeavesTheTokenWithTheCaller) {
    Token t = make_message(EMsg::call_return, 1, 1, Bytes{1});
    // Loopback port 1 has no established connection, so the send is refused and the token is freed
    // by the test.
    EXPECT_EQ(send_tcp_server(Address(c_loopback, 1), t, t.get_header_packet()),
              QUOR_ERR_OBJECT_IS_NOT_EXIST_);
    t.free();
}

TEST_F(Server_side, ListeningTwiceOnOnePortFailsWithAddressInUse) {
    // The listen error comes back as the raw errno value, while port 0 still yields a distinct
    // free port.
    Address again(0, stub.port, "other");
    EXPECT_EQ(add_server(&again), EADDRINUSE);
    Address chosen(0, 0, "third");
    ASSERT_EQ(add_server(&chosen), QUOR_ERR_NONE_);
    EXPECT_NE(chosen.port, 0);
    EXPECT_NE(chosen.port, stub.port);
    del_server(chosen);
}

TEST_F(Server_side, APeerThatResetsNeverRaisesBrokenPipe) {
    Raw_proxy p = connect_proxy();
    // Large 256 KiB payloads make the relay's writes reach the reset socket quickly.
    const Bytes big(256 * 1024, 0x5A);
    // A write to a reset connection raises SIGPIPE unless the process suppresses it, so the test
    // passes only if the relay survives until it reports the loss.
    reset_close(p.fd);
    // Keep sending into the reset connection until the relay notices the loss.
    for (int i = 0; i < 200 && Recorder::get().count_of(EMsg::ctrl, c_mccr_tcp_disconnected_from_client) == 0;
         ++i) {
        Token t = make_message(EMsg::callback, 1, Msg_num(i), big);
        // A refused send leaves the token with the caller, who frees it.
        if (send_tcp_server(proxy_addr(p), t, t.get_header_packet()) != QUOR_ERR_NONE_) t.free();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(Recorder::get().wait_for([](const std::vector<Delivered>& _i) {
        for (const Delivered& d : _i)
            if (d.pkt.header.code == c_mccr_tcp_disconnected_from_client) return true;
        return false;
    }));
}

// Room in the queue behind a message larger than all socket buffers.
class Server_side_large_queue : public Server_side {
protected:
    void SetUp() override {
        // 67108864 bytes is 64 MiB, twice the 32 MiB message, leaving room for the second one in
        // the queue.
        use_config("SEND_QUEUE_LIMIT=67108864\n");
        Server_side::SetUp();
    }
};

TEST_F(Server_side_large_queue, MessagesQueuedBeforeThePeerClosesAreStillSent) {
    Raw_proxy p = connect_proxy();
    // 32 << 20 is 33554432 bytes.
    const Bytes big(32 << 20, 0x61);  // more than the socket buffers hold: the next one waits
    Token first = make_message(EMsg::callback, 1, 1, big);
    ASSERT_EQ(send_tcp_server(proxy_addr(p), first, first.get_header_packet()), QUOR_ERR_NONE_);
    Token second = make_message(EMsg::callback, 2, 2, Bytes{0x62});
    ASSERT_EQ(send_tcp_server(proxy_addr(p), second, second.get_header_packet()), QUOR_ERR_NONE_);
    ::shutdown(p.fd, SHUT_WR);  // the proxy ends its stream but keeps reading
    // The disconnect is reported while the queue still holds both messages.
    ASSERT_TRUE(Recorder::get().wait_for([](const std::vector<Delivered>& _i) {
        for (const Delivered& d : _i)
            if (d.pkt.header.code == c_mccr_tcp_disconnected_from_client) return true;
        return false;
    }));
    Bytes h, pl;
    // The 30-second timeout allows for reading 32 MiB through a socket.
    ASSERT_TRUE(read_message(p.fd, &h, &pl, std::chrono::seconds(30)));
    EXPECT_EQ(le16(h, 10), 1);
    EXPECT_EQ(pl.size(), big.size());
    ASSERT_TRUE(read_message(p.fd, &h, &pl));
    EXPECT_EQ(le16(h, 10), 2);
    EXPECT_EQ(pl, Bytes{0x62});
    // After both queued messages are written, the relay closes its side.
    EXPECT_TRUE(wait_closed(p.fd));
    for (const Delivered& d : Recorder::get().all())
        EXPECT_NE(d.type(), EMsg::callback_error_return) << "bounced instead of sent";
    ::close(p.fd);
}

TEST_F(Server_side, DelServerEndsEstablishedConnections) {
    Raw_proxy p = connect_proxy();
    // Removing the stub closes its established connections and its listener; the final check
    // expects a fresh connect to be refused.
    del_server(stub);
    EXPECT_TRUE(wait_closed(p.fd));
    ::close(p.fd);
    EXPECT_TRUE(Recorder::get().wait_for([](const std::vector<Delivered>& _i) {
        for (const Delivered& d : _i)
            if (d.pkt.header.code == c_mccr_tcp_disconnected_from_client) return true;
        return false;
    }));
    EXPECT_EQ(raw_connect_refused(stub.port), true);
}

// A proxy whose greeting was still on its way when its stub stopped must not end up connected to
// a port where no stub is left: it would be answered "no such object" for ever, kept alive by
// heartbeats, and never look for another stub of the name.
TEST_F(Server_side, DelServerEndsConnectionsStillInTheirGreeting) {
    // Records are counted beforehand so that acceptance shows as growth in the count.
    const size_t before = [] {
        std::lock_guard<std::mutex> lock(gp_relay->tcp_records_lock);
        return gp_relay->tcp_records.size();
    }();
    const int fd = raw_connect(stub.port);
    const Port own = local_port_of(fd);
    const Bytes hello = greeting("proxyA", own, stub.port);
    // Only 100 of the 1024 greeting bytes are sent, so the connection is accepted but still
    // greeting when the stub is removed.
    send_all(fd, Bytes(hello.begin(), hello.begin() + 100));
    const auto deadline = std::chrono::steady_clock::now() + c_wait;
    auto accepted = [&] {
        std::lock_guard<std::mutex> lock(gp_relay->tcp_records_lock);
        return gp_relay->tcp_records.size() > before;
    };
    while (!accepted() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(accepted()) << "the relay never accepted the connection";
    del_server(stub);
    // Completing the greeting after del_server must lead to a close rather than an established
    // record.
    send_all(fd, Bytes(hello.begin() + 100, hello.end()));
    EXPECT_TRUE(wait_closed(fd));
    ::close(fd);
    std::lock_guard<std::recursive_mutex> lock(gp_relay->establish_server_map_lock);
    EXPECT_EQ(gp_relay->establish_server_map.count(Address(c_loopback, own)), 0u);
}

}  // namespace
}  // namespace relay_test
