// The relay driven only through its interface and raw sockets, so that each backend (epoll on
// Linux, completion ports on Windows) is held to the same behaviour: the greeting, the framing
// of messages that arrive in pieces, what a peer's garbage does to its connection and to no
// other, heartbeats and the silence rule, and the bound of a connection's send queue.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "relay_harness.hh"

namespace relay_test {
namespace {

struct Peer {
    int fd = -1;
    Port port = 0;  // the raw socket's own port: the proxy's address as the stub accepted it
    Bytes greeting;
};

Bytes patterned(size_t _size, uint8_t _seed) {
    Bytes b(_size);
    for (size_t i = 0; i < _size; ++i)
        b[i] = uint8_t(i * 131 + i / 251 + _seed);
    return b;
}

Bytes message(uint8_t _type, Port _gport, Msg_code _code, const Bytes& _payload) {
    Bytes m = header(_type, _gport, _code, 1, 0, uint32_t(_payload.size()));
    m.insert(m.end(), _payload.begin(), _payload.end());
    return m;
}

class Interface_test : public Relay_fixture {
protected:
    void SetUp() override {
        Relay_fixture::SetUp();
        stub = Address(0, 0, "stubI");
        ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
        ASSERT_NE(stub.port, 0);
    }

    Peer connect_peer(const std::string& _id) {
        Peer p;
        p.fd = raw_connect(stub.port);
        p.port = local_port_of(p.fd);
        send_all(p.fd, greeting(_id, p.port, stub.port));
        EXPECT_TRUE(read_exact(p.fd, 1024, &p.greeting));
        EXPECT_TRUE(reported(c_mccr_tcp_connected_from_client, p.port));
        return p;
    }
    // Whether the relay reported _code (connected, disconnected) for the peer on _port.
    bool reported(Msg_code _code, Port _port, std::chrono::milliseconds _wait = c_wait) {
        return Recorder::get().wait_for(
            [&](const std::vector<Delivered>& _items) { return count(_items, EMsg::ctrl, _code, _port) > 0; },
            _wait);
    }
    static size_t count(const std::vector<Delivered>& _items, EMsg _type, Msg_code _code, Port _port) {
        size_t n = 0;
        for (const Delivered& d : _items)
            n += d.type() == _type && d.pkt.header.code == _code && d.pkt.src.port == _port;
        return n;
    }
    // The payload of the call of _code from _port, once it has been delivered.
    bool delivered_call(Port _port, Msg_code _code, Bytes* _payload_) {
        const bool got = Recorder::get().wait_for([&](const std::vector<Delivered>& _items) {
            return count(_items, EMsg::call, _code, _port) > 0;
        });
        for (const Delivered& d : Recorder::get().all())
            if (d.type() == EMsg::call && d.pkt.header.code == _code && d.pkt.src.port == _port)
                *_payload_ = d.payload;
        return got;
    }

    Address stub;
};

TEST_F(Interface_test, TheGreetingNamesBothEndsAndTheConnectionIsReportedOnceEachWay) {
    Peer p = connect_peer("proxyI");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p.greeting[892])), "stubI");
    EXPECT_EQ(le16(p.greeting, 1020), stub.port);
    EXPECT_EQ(le16(p.greeting, 1022), p.port);
    for (const Delivered& d : Recorder::get().all())
        if (d.pkt.header.code == c_mccr_tcp_connected_from_client) {
            EXPECT_STREQ(d.pkt.src.id, "proxyI");
        }
    raw_close(p.fd);
    ASSERT_TRUE(reported(c_mccr_tcp_disconnected_from_client, p.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a wrong second report
    EXPECT_EQ(Recorder::get().count_of(EMsg::ctrl, c_mccr_tcp_disconnected_from_client), 1u);
    EXPECT_EQ(Recorder::get().count_of(EMsg::ctrl, c_mccr_tcp_connected_from_client), 1u);
}

// A stub's UDP port is shared: the proxies of that stub on the same host, each in a process of
// its own, open their sockets on the stub's port number beside it.
TEST_F(Interface_test, AStubsUdpPortIsOpenToSharingByAnotherProcess) {
    EXPECT_TRUE(raw_udp_shares_port(stub.port));
    const Port proxy_side = stub.port;
    del_server(stub);
    ASSERT_EQ(add_udp(Address(c_loopback, proxy_side)), QUOR_ERR_NONE_) << "the port of a proxy's socket";
    EXPECT_TRUE(raw_udp_shares_port(proxy_side));
    del_udp(Address(c_loopback, proxy_side));
}

// A call of 70000 bytes (more than one read) with a signal right behind it, sent in pieces cut
// at the places a reader can trip over; the rest of the stream goes in one piece.
TEST_F(Interface_test, MessagesCutInPiecesArriveWholeAndIntact) {
    struct Case {
        const char* what;
        std::vector<size_t> pieces;
    };
    const Case cases[] = {
        {"the header byte by byte", std::vector<size_t>(20, 1)},
        {"all but the header's last byte", {19, 1, 1}},
        {"the header alone", {20}},
        {"the header and a few payload bytes", {25, 32768}},
        {"all but the payload's last byte", {20, 69999}},
    };
    const Bytes payload = patterned(70000, 7);
    Peer p = connect_peer("pieces");
    Msg_code code = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes stream = message(48, p.port, code, payload);
        const Bytes signal = message(32, p.port, code, Bytes{'s'});
        stream.insert(stream.end(), signal.begin(), signal.end());
        size_t at = 0;
        for (size_t piece : c.pieces) {
            send_all(p.fd, Bytes(stream.begin() + at, stream.begin() + at + piece));
            at += piece;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // each piece a read of its own
        }
        send_all(p.fd, Bytes(stream.begin() + at, stream.end()));
        Bytes got;
        ASSERT_TRUE(delivered_call(p.port, code, &got));
        EXPECT_TRUE(got == payload) << got.size() << " bytes, not the ones sent";
        EXPECT_TRUE(Recorder::get().wait_count(EMsg::signal, code));
        ++code;
    }
    raw_close(p.fd);
}

// What one peer sends wrong ends its own connection only when the stream cannot be framed
// past it; the other peer's connection never notices.
TEST_F(Interface_test, APeersGarbageEndsOnlyItsOwnConnectionAndOnlyWhenItCannotBeFramed) {
    struct Case {
        const char* what;
        Bytes garbage;
        bool ends;
    };
    const Case cases[] = {
        {"a size above the message limit", header(48, 0, 1, 1, 0, 0xFFFFFFFFu), true},
        {"a type no peer sends", header(0xEE, 0, 1, 1, 0, 0), false},
        {"an answer, which a proxy never sends a stub", header(49, 0, 1, 1, 0, 3), false},
    };
    Msg_code code = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder::get().clear();
        Peer bad = connect_peer("bad");
        Peer good = connect_peer("good");
        Bytes garbage = c.garbage;
        garbage.resize(20 + (c.ends ? 0 : le32(garbage, 16)), 0x47);
        send_all(bad.fd, garbage);
        if (!c.ends) send_all(bad.fd, message(48, bad.port, code, Bytes{'b'}));
        send_all(good.fd, message(48, good.port, code, Bytes{'g'}));
        Bytes got;
        ASSERT_TRUE(delivered_call(good.port, code, &got));
        EXPECT_EQ(got, Bytes{'g'});
        if (c.ends) {
            EXPECT_TRUE(wait_closed(bad.fd));
            EXPECT_TRUE(reported(c_mccr_tcp_disconnected_from_client, bad.port));
        } else {
            ASSERT_TRUE(delivered_call(bad.port, code, &got)) << "the connection did not go on";
            EXPECT_EQ(got, Bytes{'b'});
        }
        EXPECT_FALSE(
            reported(c_mccr_tcp_disconnected_from_client, good.port, std::chrono::milliseconds(200)));
        raw_close(bad.fd);
        raw_close(good.fd);
        ++code;
    }
}

// With the once-a-second housekeeping running: heartbeats reach a peer, a peer that sends its
// own heartbeats stays, and one that sends nothing is cut off after the session limit (8 s).
TEST_F(Interface_test, HeartbeatsFlowAndOnlyTheSilentPeerIsCutOff) {
    start_housekeeping();
    Peer silent = connect_peer("silent");
    Peer talking = connect_peer("talking");
    std::atomic<bool> talk{true};
    std::thread talker([&] {
        while (talk) {
            send_all(talking.fd, header(0, talking.port, 0, 0, 0, 0));
            for (int i = 0; i < 50 && talk; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    Bytes beat;
    ASSERT_TRUE(read_exact(silent.fd, 20, &beat, std::chrono::seconds(5))) << "no heartbeat within 5 s";
    EXPECT_EQ(beat[1], 0) << "not a heartbeat";
    EXPECT_EQ(le32(beat, 16), 0u);
    const auto start = Clock::now();
    EXPECT_TRUE(wait_closed(silent.fd, std::chrono::seconds(30))) << "the silent peer stayed";
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(5)) << "cut off long before the session limit";
    EXPECT_TRUE(reported(c_mccr_tcp_disconnected_from_client, silent.port));
    EXPECT_FALSE(reported(c_mccr_tcp_disconnected_from_client, talking.port, std::chrono::milliseconds(200)))
        << "a peer that sends heartbeats was judged silent";
    talk = false;
    talker.join();
    raw_close(silent.fd);
    raw_close(talking.fd);
}

// A peer that does not read: the stub's connection takes messages until its queue reaches the
// bound (4 MiB), then refuses them, leaving each refused token with the caller; once the peer
// reads, every message taken arrives whole and in order, and the queue takes more again.
TEST_F(Interface_test, TheSendQueueRefusesPastItsBoundAndDeliversAllItTook) {
    Peer p = connect_peer("slow");
    const Address peer(c_loopback, p.port);
    const Bytes block = patterned(1 << 20, 3);
    Msg_num taken = 0;
    Error refused = QUOR_ERR_NONE_;
    while (taken < 200) {
        Token t = make_message(EMsg::callback, 5, Msg_num(taken + 1), block);
        refused = send_tcp_server(peer, t, t.get_header_packet());
        if (refused != QUOR_ERR_NONE_) {
            t.free();
            break;
        }
        ++taken;
    }
    ASSERT_EQ(refused, QUOR_ERR_BUSY_LOCALHOST_) << "the queue never filled: " << taken << " taken";
    const Queued_bytes queued = get_queued_bytes(peer, true);
    EXPECT_LE(queued.peak, size_t(4) << 20) << "the queue grew past its bound";
    EXPECT_GT(queued.now, 0u);
    for (Msg_num i = 1; i <= taken; ++i) {
        Bytes h, pl;
        ASSERT_TRUE(read_message(p.fd, &h, &pl, std::chrono::seconds(30))) << "message " << i;
        EXPECT_EQ(le16(h, 10), i);
        EXPECT_TRUE(pl == block) << "message " << i << " altered";
    }
    Token again = make_message(EMsg::callback, 5, Msg_num(taken + 1), Bytes{'x'});
    const Error sent = send_tcp_server(peer, again, again.get_header_packet());
    EXPECT_EQ(sent, QUOR_ERR_NONE_) << "the drained queue refused a message";
    if (sent != QUOR_ERR_NONE_) again.free();
    raw_close(p.fd);
}

}  // namespace
}  // namespace relay_test
