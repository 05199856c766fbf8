// The client side of a connection, against a raw socket that plays the stub.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "relay_harness.hh"

namespace relay_test {
namespace {

class Client_side : public Relay_fixture {
protected:
    void SetUp() override {
        Relay_fixture::SetUp();
        listener = raw_listen(&stub_port);
        stub = Address(c_loopback, stub_port);
    }
    void TearDown() override {
        if (conn >= 0) ::close(conn);
        ::close(listener);
        Relay_fixture::TearDown();
    }

    // add_client, accept, check the client's greeting, answer it and wait for the connected
    // message. The raw stub tells the client to use _gate as its gate port.
    void establish(Port _gate, const std::string& _stub_id = "stubB") {
        ASSERT_EQ(add_client(stub, "proxyB"), QUOR_ERR_NONE_);
        conn = raw_accept(listener);
        ASSERT_GE(conn, 0);
        Bytes g;
        ASSERT_TRUE(read_exact(conn, 1024, &g));
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &len);
        client_port = ntohs(peer.sin_port);
        client_greeting = g;
        Token early = make_message(EMsg::call, 1, 1, Bytes{});
        EXPECT_EQ(send_tcp_client(stub, early, early.get_header_packet()), QUOR_ERR_OBJECT_IS_NOT_EXIST_)
            << "no sending before the greeting is done";
        early.free();
        send_all(conn, greeting(_stub_id, stub_port, _gate));
        ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 1));
    }

    bool parked() {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
        return gp_relay->connect_fail_map.count(stub) == 1 &&
               gp_relay->establish_client_map.count(stub) == 0 && gp_relay->connect_map.count(stub) == 0;
    }

    int listener = -1;
    int conn = -1;
    Port stub_port = 0;
    Port client_port = 0;
    Address stub;
    Bytes client_greeting;
};

TEST_F(Client_side, GreetsFirstThenTakesTheGatePortTheStubAssigns) {
    establish(4242);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&client_greeting[892])), "proxyB");
    EXPECT_EQ(le16(client_greeting, 1020), client_port);  // port_of_sender
    EXPECT_EQ(le16(client_greeting, 1022), stub_port);    // port_of_receiver
    const Delivered c = Recorder::get().all().at(0);
    EXPECT_EQ(c.pkt.header.code, c_mccr_tcp_connected_to_server);
    EXPECT_EQ(c.pkt.header.error, 0);
    EXPECT_EQ(c.pkt.header.gport, 0);
    EXPECT_EQ(c.pkt.src.port, stub_port);
    EXPECT_EQ(c.pkt.src.ip, c_loopback);
    EXPECT_STREQ(c.pkt.src.id, "stubB");
    EXPECT_EQ(c.pkt.dst.port, 4242);
    EXPECT_STREQ(c.pkt.dst.id, "proxyB");
    EXPECT_EQ(get_gate_port_of_local(stub), 4242);

    Token t = make_message(EMsg::call, 0x0102, 3, Bytes{'a', 'b', 'c'});
    ASSERT_EQ(send_tcp_client(stub, t, t.get_header_packet()), QUOR_ERR_NONE_);
    Bytes h, pl;
    ASSERT_TRUE(read_message(conn, &h, &pl));
    EXPECT_EQ(h, header(48, 4242, 0x0102, 3, 0, 3, 0xFFFF, 0x0000));
    EXPECT_EQ(pl, (Bytes{'a', 'b', 'c'}));
}

TEST_F(Client_side, AcknowledgesCallReturnsAndNeverDeliversHeartbeats) {
    establish(4242);
    Recorder::get().clear();
    Bytes stream = header(0, 0, 0, 0, 0, 0);  // heartbeat
    Bytes ret = header(49, 0, 0x0102, 3, 0, 2, 0x8020, 0);
    stream.insert(stream.end(), ret.begin(), ret.end());
    stream.push_back(7);
    stream.push_back(8);
    send_all(conn, stream);
    Bytes ack;
    ASSERT_TRUE(read_exact(conn, 20, &ack));
    EXPECT_EQ(ack, header(52, 0, 0x0102, 3, 0, 0, 0x8020, 0));
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::call_return, 1));
    std::vector<Delivered> got = Recorder::get().all();
    ASSERT_EQ(got.size(), 1u) << "the heartbeat reached the delivery function";
    EXPECT_EQ(got[0].payload, (Bytes{7, 8}));
    EXPECT_EQ(got[0].pkt.src.port, stub_port);
    EXPECT_EQ(got[0].pkt.dst.port, 4242);
}

TEST_F(Client_side, ServerThatClosesGivesOneDisconnectAndAParkedRecord) {
    establish(4242);
    ::close(conn);
    conn = -1;
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 2));
    ASSERT_TRUE(eventually([&] { return parked(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Recorder::get().count_of(EMsg::ctrl, c_mccr_tcp_disconnected_from_server), 1u);
    EXPECT_EQ(Recorder::get().all().at(1).pkt.header.error, QUOR_ERR_DISCONNECTED_TCP_);
    EXPECT_EQ(get_gate_port_of_local(stub), 0);
    Token t = make_message(EMsg::call, 1, 1, Bytes{});
    EXPECT_EQ(send_tcp_client(stub, t, t.get_header_packet()), QUOR_ERR_OBJECT_IS_NOT_EXIST_);
    t.free();
    del_client(stub);
    std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
    EXPECT_EQ(gp_relay->connect_fail_map.count(stub), 0u);
}

// Room in the queue behind a message larger than all socket buffers.
class Client_side_large_queue : public Client_side {
protected:
    void SetUp() override {
        use_config("SEND_QUEUE_LIMIT=67108864\n");
        Client_side::SetUp();
    }
};

TEST_F(Client_side_large_queue, RequestsQueuedOnALostConnectionComeBackAsErrorReturns) {
    establish(4242);
    Recorder::get().clear();
    // The raw stub reads nothing, so a large payload fills the socket buffers and the requests
    // behind it stay queued in the relay.
    Token big = make_message(EMsg::call, 1, 10, Bytes(32 << 20, 0x11));  // beyond any socket buffers
    ASSERT_EQ(send_tcp_client(stub, big, big.get_header_packet()), QUOR_ERR_NONE_);
    for (Msg_num n : {Msg_num(11), Msg_num(12), Msg_num(13)}) {
        Token t = make_message(EMsg::call, 1, n, Bytes{1});
        t.get_header_packet()->set_to_stub(Address(QUOR_LOCAL_HOST_, 4242), stub);  // as the processor does
        ASSERT_EQ(send_tcp_client(stub, t, t.get_header_packet()), QUOR_ERR_NONE_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reset_close(conn);
    conn = -1;
    ASSERT_TRUE(Recorder::get().wait_for([](const std::vector<Delivered>& _items) {
        size_t seen = 0;
        for (const Delivered& d : _items)
            seen += d.type() == EMsg::call_error_return && d.pkt.header.num >= 11 && d.pkt.header.num <= 13;
        return seen == 3;
    }));
    for (const Delivered& d : Recorder::get().all()) {
        if (d.type() != EMsg::call_error_return || d.pkt.header.num == 10) continue;
        EXPECT_EQ(d.pkt.header.error, QUOR_ERR_NOT_CONNECTED_TCP_);
        EXPECT_EQ(d.pkt.header.size, 0u);
        EXPECT_EQ(d.pkt.dst.port, 4242) << "back to the proxy that sent it";
    }
}

TEST_F(Client_side, ConnectWhereNothingListensParksTheRecord) {
    ::close(listener);
    listener = raw_listen(&stub_port);  // keep a valid descriptor for TearDown
    Port dead = 0;
    ::close(raw_listen(&dead));
    const Address nowhere(c_loopback, dead);
    ASSERT_EQ(add_client(nowhere, "proxyC"), QUOR_ERR_NONE_);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
        return gp_relay->connect_fail_map.count(nowhere) == 1 && gp_relay->connect_map.count(nowhere) == 0;
    }));
    EXPECT_EQ(get_gate_port_of_local(nowhere), 0);
    EXPECT_EQ(Recorder::get().count(), 0u) << "a failed connect is not reported";
    del_client(nowhere);
}

TEST_F(Client_side, ClientRemovedDuringItsGreetingIsClosedWhenTheGreetingCompletes) {
    ASSERT_EQ(add_client(stub, "proxyD"), QUOR_ERR_NONE_);
    conn = raw_accept(listener);
    Bytes g;
    ASSERT_TRUE(read_exact(conn, 1024, &g));
    del_client(stub);
    send_all(conn, greeting("stubD", stub_port, 999));
    EXPECT_TRUE(wait_closed(conn));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Recorder::get().count(), 0u) << "no connected message for a removed proxy";
    std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
    EXPECT_EQ(gp_relay->establish_client_map.count(stub), 0u);
    EXPECT_EQ(gp_relay->connect_fail_map.count(stub), 0u);
}

TEST_F(Client_side, DelClientShutsTheWriteSideAndDiscardsLaterSends) {
    establish(4242);
    del_client(stub);
    Token t = make_message(EMsg::call, 1, 1, Bytes{1});
    const Error e = send_tcp_client(stub, t, t.get_header_packet());
    if (e != QUOR_ERR_NONE_) t.free();  // already gone: the caller keeps it
    EXPECT_TRUE(wait_closed(conn)) << "nothing but the end of the stream may follow";
    ::close(conn);
    conn = -1;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
        return gp_relay->establish_client_map.empty() && gp_relay->connect_fail_map.empty();
    }));
}

// A proxy removed while its connection still runs, and a new proxy of the same stub address up
// before the old connection ends: nothing of the old connection (its end, what the stub still
// sends on it) may reach the processor, where it would pass for the new connection's: its end
// would wake the new proxy's requests with a disconnection and tear the new proxy down.
TEST_F(Client_side, ARemovedConnectionTellsNothingOnceANewOneToTheSameStubIsUp) {
    establish(4242);
    const int old_conn = conn;
    del_client(stub);
    EXPECT_TRUE(wait_closed(old_conn)) << "the removed connection's write side stayed open";
    ASSERT_EQ(add_client(stub, "proxyB"), QUOR_ERR_NONE_);
    conn = raw_accept(listener);
    ASSERT_GE(conn, 0);
    Bytes g;
    ASSERT_TRUE(read_exact(conn, 1024, &g));
    send_all(conn, greeting("stubB", stub_port, 4343));
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 2));

    // The stub still answers and asks on the old connection, then closes it.
    Bytes late = header(uint8_t(EMsg::call_return), 0, 0x0102, 1, 0, 2);
    late.push_back(7);
    late.push_back(8);
    const Bytes ask = header(uint8_t(EMsg::callback), 0, 0x0103, 1, 0, 0);
    late.insert(late.end(), ask.begin(), ask.end());
    // They are read (the return, its acknowledgement and the callback each dropped as the
    // disowned connection's) before the stub closes: a close that meets this side's own shut
    // write side ends the connection unread.
    const Drop_counts before = get_process_drops();
    send_all(old_conn, late);
    EXPECT_TRUE(eventually([&] { return get_process_drops().since(before)[Drop_reason::disowned] == 3; }))
        << get_process_drops().since(before)[Drop_reason::disowned] << " dropped as disowned";
    EXPECT_EQ(get_process_drops().since(before).total(), 3u);
    ::close(old_conn);
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> lock(gp_relay->tcp_records_lock);
        return gp_relay->tcp_records.size() == 1;
    })) << "the old record outlived its connection";
    std::vector<Delivered> got = Recorder::get().all();
    ASSERT_EQ(got.size(), 2u) << "the old connection handed something up";
    for (const Delivered& d : got)
        EXPECT_EQ(d.pkt.header.code, c_mccr_tcp_connected_to_server);
    EXPECT_EQ(got[1].pkt.dst.port, 4343);

    // The new connection's own end is reported, once.
    ::close(conn);
    conn = -1;
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 3));
    ASSERT_TRUE(eventually([&] { return parked(); }));
    got = Recorder::get().all();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].pkt.header.code, c_mccr_tcp_disconnected_from_server);
    EXPECT_EQ(got[2].pkt.dst.port, 4343);
}

TEST_F(Client_side, StubGreetingIdWithoutTerminatingZeroIsReadAs127Characters) {
    establish(4242, std::string(128, 's'));
    EXPECT_EQ(std::strlen(Recorder::get().all().at(0).pkt.src.id), 127u);
}

}  // namespace
}  // namespace relay_test
