// Behaviour that takes seconds of wall clock: heartbeats, the silence disconnect, what does not
// count as silence, and the greeting time-out. The housekeeping runs once a second on a thread of
// the fixture.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "raw_peers.hh"

namespace relay_test {
namespace {

using std::chrono::duration;
using std::chrono::milliseconds;

// A raw proxy that greets the stub and then only reads: it never sends another byte.
class Silent_proxy : public Relay_fixture {
protected:
    void SetUp() override {
        Relay_fixture::SetUp();
        Address stub(0, 0, "stubW");
        ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
        fd = raw_connect(stub.port);
        send_all(fd, greeting("quiet", local_port_of(fd), stub.port));
        last_sent = Clock::now();
        Bytes g;
        ASSERT_TRUE(read_exact(fd, 1024, &g));
        ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 1));
        start_housekeeping();
    }
    void TearDown() override {
        ::close(fd);
        Relay_fixture::TearDown();
    }

    // Reads heartbeats until the stream ends or _limit passes; returns how many came and
    // when the stream ended (or the end of the wait).
    size_t read_heartbeats(Clock::duration _limit, Clock::time_point* _ended_, bool* _closed_) {
        const Bytes expected = header(0, 0, 0, 0, 0, 0, 0xFFFF, 0);
        const auto end = Clock::now() + _limit;
        size_t n = 0;
        *_closed_ = false;
        while (Clock::now() < end) {
            Bytes h;
            auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
            if (!read_exact(fd, 20, &h, left)) {
                *_closed_ = wait_closed(fd, milliseconds(1));
                break;
            }
            EXPECT_EQ(h, expected) << "not a heartbeat";
            ++n;
        }
        *_ended_ = Clock::now();
        return n;
    }

    int fd = -1;
    Clock::time_point last_sent;
};

TEST_F(Silent_proxy, IsDisconnectedBetweenEightAndNineSecondsAfterItsLastBytes) {
    Clock::time_point ended;
    bool closed = false;
    const size_t beats = read_heartbeats(std::chrono::seconds(12), &ended, &closed);
    ASSERT_TRUE(closed) << "the silent connection was not closed";
    const double after = duration<double>(ended - last_sent).count();
    EXPECT_GE(after, 8.0);
    EXPECT_LE(after, 9.6);
    EXPECT_GE(beats, 7u) << "one heartbeat a second";
    EXPECT_LE(beats, 10u);
    // The stub hears of the loss, once: by the housekeeping that closed it, not again by the
    // receive side that tears it down afterwards.
    EXPECT_TRUE(Recorder::get().wait_for([](const std::vector<Delivered>& _items) {
        for (const Delivered& d : _items)
            if (d.type() == EMsg::ctrl && d.pkt.header.code == c_mccr_tcp_disconnected_from_client)
                return true;
        return false;
    })) << "a silence disconnect was not reported";
    std::this_thread::sleep_for(milliseconds(200));  // room for a second report, which must not come
    EXPECT_EQ(Recorder::get().count_of(EMsg::ctrl, c_mccr_tcp_disconnected_from_client), 1u);
}

class Silent_proxy_no_auto_disconnect : public Silent_proxy {
protected:
    void SetUp() override {
        use_config("AUTO_DISCONNECT=No\n");
        Silent_proxy::SetUp();
    }
};

TEST_F(Silent_proxy_no_auto_disconnect, StaysConnectedAndStillGetsHeartbeats) {
    Clock::time_point ended;
    bool closed = false;
    const size_t beats = read_heartbeats(std::chrono::milliseconds(10500), &ended, &closed);
    EXPECT_FALSE(closed);
    EXPECT_GE(beats, 9u);
    EXPECT_LE(beats, 12u);
}

TEST_F(Relay_fixture, AnUnfinishedGreetingIsClosedAfterTheSessionLimit) {
    Address stub(0, 0, "stubT");
    ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
    start_housekeeping();
    int fd = raw_connect(stub.port);
    const auto start = Clock::now();
    send_all(fd, Bytes(100, 0));  // a tenth of a greeting, then nothing
    ASSERT_TRUE(wait_closed(fd, std::chrono::seconds(12)));
    const double after = duration<double>(Clock::now() - start).count();
    EXPECT_GE(after, 8.0);
    EXPECT_LE(after, 9.6);
    EXPECT_EQ(Recorder::get().count(), 0u);
    ::close(fd);
}

TEST_F(Relay_fixture, AConnectThatNeverCompletesIsCancelledAfterTheSessionLimit) {
    const Full_listener full;
    const Address stub(c_loopback, full.port);
    start_housekeeping();
    const auto start = Clock::now();
    ASSERT_EQ(add_client(stub, "proxyZ"), QUOR_ERR_NONE_);
    auto connecting = [&] {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
        return gp_relay->connect_map.count(stub) == 1;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(7500));
    ASSERT_TRUE(connecting()) << "the connect ended early; the test could not hold it in progress";
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard<std::recursive_mutex> lock(gp_relay->client_lock);
            return gp_relay->connect_fail_map.count(stub) == 1;
        },
        std::chrono::seconds(5)));
    const double after = duration<double>(Clock::now() - start).count();
    EXPECT_GE(after, 8.0);
    EXPECT_LE(after, 9.6);
    EXPECT_EQ(Recorder::get().count(), 0u);
    del_client(stub);
}

// A raw stub greeted by a proxy's connection of the relay. It talks (a heartbeat every 300 ms)
// while `talking` is set, and reads nothing unless the test reads.
class Talking_stub : public Relay_fixture {
protected:
    void SetUp() override {
        if (!config.empty()) use_config(config);
        Relay_fixture::SetUp();
        listener = raw_listen(&port);
        stub = Address(c_loopback, port);
        ASSERT_EQ(add_client(stub, "proxyB"), QUOR_ERR_NONE_);
        conn = raw_accept(listener);
        Bytes g;
        ASSERT_TRUE(read_exact(conn, 1024, &g));
        send_all(conn, greeting("talks-only", port, 5555));
        ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 1));
        talker = std::thread([this] {
            const Bytes beat = header(0, 0, 0, 0, 0, 0);
            while (!stopping) {
                if (talking) {
                    if (::send(conn, beat.data(), beat.size(), MSG_NOSIGNAL) != ssize_t(beat.size())) break;
                    last_talk = Clock::now().time_since_epoch().count();
                }
                std::this_thread::sleep_for(milliseconds(300));
            }
        });
        start_housekeeping();
    }
    void TearDown() override {
        stopping = true;
        if (talker.joinable()) talker.join();
        del_client(stub);
        ::close(conn);
        ::close(listener);
        Relay_fixture::TearDown();
    }
    bool disconnected(Clock::duration _wait) {
        return Recorder::get().wait_for(
            [](const std::vector<Delivered>& _items) {
                for (const Delivered& d : _items)
                    if (d.type() == EMsg::ctrl && d.pkt.header.code == c_mccr_tcp_disconnected_from_server)
                        return true;
                return false;
            },
            std::chrono::duration_cast<milliseconds>(_wait));
    }
    Clock::time_point last_talked() const { return Clock::time_point(Clock::duration(last_talk.load())); }
    // Queues 64 KiB calls until the connection refuses one: the stub reads nothing.
    void fill_queue() {
        Error refused = QUOR_ERR_NONE_;
        for (Msg_num n = 1; refused == QUOR_ERR_NONE_ && n < 4096; ++n) {
            Token t = make_message(EMsg::call, 1, n, Bytes(64 << 10, 0x21));
            refused = send_tcp_client(stub, t, t.get_header_packet());
            if (refused != QUOR_ERR_NONE_) t.free();
        }
        ASSERT_EQ(refused, QUOR_ERR_BUSY_LOCALHOST_);
    }

    std::string config;
    Port port = 0;
    Address stub;
    int listener = -1, conn = -1;
    std::thread talker;
    std::atomic<bool> talking{true}, stopping{false};
    std::atomic<Clock::rep> last_talk{0};
};

// The stub reads nothing: the proxy's queue fills and its sends are refused, but the connection
// stays past the session limit while the stub still talks (it may be a peer whose handlers are
// slow for a while: what waits for it is bounded). Once the stub falls silent, the connection is
// closed 8 to 9 s after its last bytes.
TEST_F(Talking_stub, AQueueThatStopsMovingEndsTheConnectionOnlyOnceThePeerFallsSilent) {
    fill_queue();
    EXPECT_FALSE(disconnected(std::chrono::seconds(11))) << "closed while the stub still talked";
    EXPECT_LE(get_queued_bytes(stub, false).peak, size_t(4) << 20);

    talking = false;
    ASSERT_TRUE(disconnected(std::chrono::seconds(15))) << "the silent stub's connection was not closed";
    const double after = duration<double>(Clock::now() - last_talked()).count();
    EXPECT_GE(after, 7.9);
    EXPECT_LE(after, 9.6);
}

// The proxy is removed while the stub reads nothing (and still talks): its connection has nothing
// more to say than what is stuck in its queue, and is closed once that has not moved for the
// session limit.
TEST_F(Talking_stub, ARemovedProxysConnectionWhoseQueueDoesNotMoveIsClosedAfterTheSessionLimit) {
    fill_queue();
    const auto full = Clock::now();
    del_client(stub);
    ASSERT_TRUE(eventually(
        [] {
            std::lock_guard<std::mutex> lock(gp_relay->tcp_records_lock);
            return gp_relay->tcp_records.empty();
        },
        std::chrono::seconds(15)))
        << "the removed proxy's connection stayed";
    const double after = duration<double>(Clock::now() - full).count();
    EXPECT_GE(after, 7.9);
    EXPECT_LE(after, 9.6);
}

class Talking_stub_small_backlog : public Talking_stub {
protected:
    void SetUp() override {
        config = "RECV_BACKLOG_LIMIT=65536\n";
        Talking_stub::SetUp();
    }
};

// The proxy's handlers are stuck, so its connection stops reading; the stub then has its
// heartbeats go unread, and even falls silent. Silence this side causes itself ends nothing: the
// connection stays paused past the session limit, and reads on once the handlers are done.
TEST_F(Talking_stub_small_backlog, APausedConnectionIsNotJudgedSilent) {
    Recorder::get().set_hold(true);
    Bytes events;
    for (uint16_t n = 0; n < 64; ++n) {
        const Bytes one = header(69, 0, 1, n, 0, 4096);
        events.insert(events.end(), one.begin(), one.end());
        events.resize(events.size() + 4096, uint8_t(n));
    }
    send_all(conn, events);
    ASSERT_TRUE(eventually([&] { return get_queued_bytes(stub, false).paused; })) << "never paused";
    talking = false;
    std::this_thread::sleep_for(std::chrono::seconds(10));
    EXPECT_TRUE(get_queued_bytes(stub, false).paused) << "the connection is gone";
    EXPECT_EQ(Recorder::get().count_of(EMsg::ctrl, c_mccr_tcp_disconnected_from_server), 0u);

    Recorder::get().set_hold(false);
    Recorder::get().release_held();
    EXPECT_TRUE(Recorder::get().wait_count(EMsg::event, 64));
    EXPECT_EQ(Recorder::get().count_of(EMsg::ctrl, c_mccr_tcp_disconnected_from_server), 0u);
}

}  // namespace
}  // namespace relay_test
