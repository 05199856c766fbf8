// A stub and a proxy of one process talking through the relay over 127.0.0.1, plus the front's
// start, stop and settings.
#include <unistd.h>

#include <fstream>

#include <Quor/INet_Relay/relay_settings.hh>

#include "relay_harness.hh"

namespace relay_test {
namespace {

class Pair : public Relay_fixture {
protected:
    // The stub is added with port 0 and gets its port back in stub.port; the proxy then connects
    // to it over loopback, and the test waits for two ctrl deliveries before reading addresses.
    void SetUp() override {
        Relay_fixture::SetUp();
        stub = Address(0, 0, "stubP");
        ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
        stub_at = Address(c_loopback, stub.port);
        ASSERT_EQ(add_client(stub_at, "proxyP"), QUOR_ERR_NONE_);
        ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 2));
        for (const Delivered& d : Recorder::get().all())
            if (d.pkt.header.code == c_mccr_tcp_connected_from_client) proxy_at = d.pkt.src;
        ASSERT_NE(proxy_at.port, 0);
        EXPECT_EQ(get_gate_port_of_local(stub_at), proxy_at.port);
        // Cleared so that each test sees only the deliveries it causes.
        Recorder::get().clear();
    }
    Address stub, stub_at, proxy_at;
};

TEST_F(Pair, AFourMebibytePayloadArrivesByteForByte) {
    // 4 << 20 is 4194304 bytes, filled so that neighbouring bytes and 8 KiB blocks differ: i = 1
    // gives 131, and i = 8192 gives 1, since 8192 * 131 is a multiple of 256.
    Bytes payload(4 << 20);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 131 + (i >> 13));
    Token t = make_message(EMsg::call, 0x4D, 1, payload);
    ASSERT_EQ(send_tcp_client(stub_at, t, t.get_header_packet()), QUOR_ERR_NONE_);
    // A message as large as the queue's limit (4 MiB by default) leaves no room behind it until
    // it has gone out.
    ASSERT_TRUE(eventually([&] { return get_queued_bytes(stub_at, false).now == 0; }));
    // An empty signal sent after the large call; it is awaited, and the checks below expect the
    // call first and this one second.
    Token empty = make_message(EMsg::signal, 0x4E, 2, Bytes{});
    ASSERT_EQ(send_tcp_client(stub_at, empty, empty.get_header_packet()), QUOR_ERR_NONE_);
    // Thirty seconds, not the usual ten, to leave time for the 4 MiB payload.
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::signal, 1, std::chrono::seconds(30)));
    std::vector<Delivered> got = Recorder::get().all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type(), EMsg::call);
    // The call arrives stamped with the proxy's port as its gate port.
    EXPECT_EQ(got[0].pkt.header.gport, proxy_at.port);
    EXPECT_TRUE(got[0].payload == payload) << "payload corrupted";
    EXPECT_EQ(got[1].pkt.header.size, 0u);
}

TEST_F(Pair, AReturnIsAcknowledgedAcrossTheConnection) {
    Token r = make_message(EMsg::call_return, 0x4D, 1, Bytes{5, 6});
    ASSERT_EQ(send_tcp_server(proxy_at, r, r.get_header_packet()), QUOR_ERR_NONE_);
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::call_return, 1));
    EXPECT_EQ(Recorder::get().all()[0].payload, (Bytes{5, 6}));
    // The map lock is taken first and the record's queue lock second; at() expects the record for
    // proxy_at to still be there.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->establish_server_map_lock);
        auto* rec = gp_relay->establish_server_map.at(proxy_at);
        std::lock_guard<std::recursive_mutex> q(rec->ack_wait_q_lock);
        return rec->ack_wait_q.empty();
    })) << "the proxy's acknowledgement never retired the return";
}

// The stub hears that its proxy went; the proxy's side, removed on purpose, reports nothing of
// its end (its proxy is gone, and a newer one of the same stub address must not hear of it).
TEST_F(Pair, DelClientEndsBothSidesWithoutParkingAndTellsOnlyTheStub) {
    del_client(stub_at);
    // Exactly one ctrl delivery is expected: the report checked below, which is also the only
    // delivery recorded.
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 1));
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> lock(gp_relay->tcp_records_lock);
        return gp_relay->tcp_records.empty();
    })) << "both records gone: each side has run its end";
    EXPECT_EQ(Recorder::get().count_of(EMsg::ctrl, c_mccr_tcp_disconnected_from_client), 1u);
    EXPECT_EQ(Recorder::get().count_of(EMsg::ctrl, c_mccr_tcp_disconnected_from_server), 0u);
    EXPECT_EQ(Recorder::get().count(), 1u);
}

TEST_F(Relay_fixture, StopEndsAllFiveWorkersWithNothingRegistered) {
    // TearDown calls stop_inet again after this, so this test also runs a second stop; only the
    // first receive and send worker are checked.
    stop_inet();
    EXPECT_EQ(gp_relay->epoll_thread_tcp_init, nullptr);
    EXPECT_EQ(gp_relay->epoll_thread_udp_recv, nullptr);
    EXPECT_EQ(gp_relay->epoll_thread_udp_send, nullptr);
    EXPECT_EQ(gp_relay->epoll_thread_tcp_recv[0], nullptr);
    EXPECT_EQ(gp_relay->epoll_thread_tcp_send[0], nullptr);
}

TEST_F(Relay_fixture, HeartbeatIsOneSharedBareNullHeader) {
    ASSERT_NE(gp_relay->heartbeat_pkt, nullptr);
    const auto* h = reinterpret_cast<const uint8_t*>(gp_relay->heartbeat_pkt->get_header());
    // The shared heartbeat is a bare header of type 0 with every field zero except the limit
    // 0xFFFF.
    EXPECT_EQ(Bytes(h, h + 20), header(0, 0, 0, 0, 0, 0, 0xFFFF, 0));
}

// The settings file, key by key; each row is the file text and what must come of it.
TEST(Relay_settings, KeysDefaultsAndTheNoRule) {
    char tmpl[] = "/tmp/quor_settings_XXXXXX";
    // mkdtemp replaces the XXXXXX and creates the folder; each row rewrites quor.ini inside it.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/quor.ini";
    struct Row {
        const char* text;
        bool auto_disconnect;
        int backlog;
        size_t max_size;
        bool server_reuse;
        size_t queue_limit;
    };
    constexpr size_t big = size_t(64) << 20;
    constexpr size_t queue = size_t(4) << 20;
    // With no file the defaults are on, 100, 64 MiB, on and 4 MiB; only No in either case turns a
    // switch off, and false, 0, text, negatives and a zero queue limit keep the default.
    const Row rows[] = {
        {nullptr, true, 100, big, true, queue},  // no file at all
        {"[QUOR]\nAUTO_DISCONNECT=No\n", false, 100, big, true, queue},
        {"[QUOR]\nAUTO_DISCONNECT=false\n", true, 100, big, true, queue},
        {"[QUOR]\nAUTO_DISCONNECT=0\n", true, 100, big, true, queue},
        {"[QUOR]\nSERVER_LISTEN_BACKLOG=7\nMAX_MESSAGE_SIZE=4096\nSERVER_SOCKET_REUSE=NO\n", true, 7, 4096,
         false, queue},
        {"[QUOR]\nSERVER_LISTEN_BACKLOG=many\nMAX_MESSAGE_SIZE=-3\n", true, 100, big, true, queue},
        {"[QUOR]\nSEND_QUEUE_LIMIT=65536\n", true, 100, big, true, 65536},
        {"[QUOR]\nSEND_QUEUE_LIMIT=0\n", true, 100, big, true, queue},
        {"[QUOR]\nSEND_QUEUE_LIMIT=-1\n", true, 100, big, true, queue},
        {"[QUOR]\nSEND_QUEUE_LIMIT=lots\n", true, 100, big, true, queue},
        {"not an ini [[[\n", true, 100, big, true, queue},
    };
    for (const Row& r : rows) {
        ::unlink(path.c_str());
        if (r.text != nullptr) std::ofstream(path) << r.text;
        const Relay_settings s = read_relay_settings(path.c_str());
        const char* label = r.text ? r.text : "(no file)";
        EXPECT_EQ(s.auto_disconnect, r.auto_disconnect) << label;
        EXPECT_EQ(s.listen_backlog, r.backlog) << label;
        EXPECT_EQ(s.max_message_size, r.max_size) << label;
        EXPECT_EQ(s.server_socket_reuse, r.server_reuse) << label;
        EXPECT_EQ(s.send_queue_limit, r.queue_limit) << label;
        // Nagle stays off on both sides in every row; no row sets it.
        EXPECT_TRUE(s.server_nagle_off_use && s.client_nagle_off_use) << label;
    }
    ::unlink(path.c_str());
    ::rmdir(tmpl);
}

}  // namespace
}  // namespace relay_test
