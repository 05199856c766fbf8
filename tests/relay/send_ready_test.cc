// Events a stub queues on idle connections are handed to the send worker through its ready
// list, not through an epoll_ctl per connection: every connection on the list is written, in
// order with what its senders write at once, and one torn down while on the list is still
// written or bounced, then freed.
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay_harness.hh"

namespace relay_test {
namespace {

using std::chrono::seconds;

constexpr size_t c_proxies = 8;
constexpr Msg_num c_per_proxy = 2000;

// What the stub sends as message _num: mostly events, every fifth an answer, which its sender
// writes at once when the queue is idle; the payload tells the number.
EMsg type_of(Msg_num _num) {
    return _num % 5 == 4 ? EMsg::call_return : EMsg::event;
}

Bytes payload_of(Msg_num _num, size_t _proxy) {
    return Bytes(8 + _num % 24, uint8_t(_num * 7 + _proxy));
}

class Send_ready : public Relay_fixture {
protected:
    void SetUp() override {
        Relay_fixture::SetUp();
        stub = Address(0, 0, "stubReady");
        ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
    }

    // Raw proxies, greeted and established.
    std::vector<int> connect_proxies(size_t _n) {
        std::vector<int> fds;
        for (size_t i = 0; i < _n; ++i)
            fds.push_back(greeted_raw_proxy(stub.port, "proxy" + std::to_string(i)));
        EXPECT_TRUE(Recorder::get().wait_count(EMsg::ctrl, _n));
        return fds;
    }

    static Epoll_overlapped_tcp* record_of(int _fd) {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->establish_server_map_lock);
        auto it = gp_relay->establish_server_map.find(Address(c_loopback, local_port_of(_fd)));
        return it == gp_relay->establish_server_map.end() ? nullptr : it->second;
    }

    static size_t live_records() {
        std::lock_guard<std::mutex> lock(gp_relay->tcp_records_lock);
        return gp_relay->tcp_records.size();
    }

    static bool listed(Epoll_overlapped_tcp* _r) {
        std::lock_guard<std::mutex> lock(gp_relay->send_ready_lock);
        for (Epoll_overlapped_tcp* r : gp_relay->send_ready)
            if (r == _r) return true;
        return false;
    }

    Address stub;
};

// Two threads send to four proxies each, round-robin, so connections join the list while the
// worker writes others; every proxy reads every message once, in order, intact.
TEST_F(Send_ready, EventsToManyProxiesArriveInOrderBesideAnswersWrittenAtOnce) {
    const std::vector<int> fds = connect_proxies(c_proxies);
    std::vector<std::thread> senders;
    for (size_t half = 0; half < 2; ++half) {
        senders.emplace_back([&, half] {
            for (Msg_num n = 0; n < c_per_proxy; ++n) {
                for (size_t p = half; p < c_proxies; p += 2) {
                    Token t = make_message(type_of(n), 1, n, payload_of(n, p));
                    const Address to(c_loopback, local_port_of(fds[p]));
                    // A full queue refuses and leaves the message with its sender, who tries again.
                    bool taken = false;
                    for (int tries = 0; !taken && tries < 100000; ++tries) {
                        taken = send_tcp_server(to, t, t.get_header_packet()) == QUOR_ERR_NONE_;
                        if (!taken) std::this_thread::yield();
                    }
                    if (!taken) t.free();
                }
            }
        });
    }
    std::vector<std::string> faults(c_proxies);
    std::vector<std::thread> readers;
    for (size_t p = 0; p < c_proxies; ++p) {
        readers.emplace_back([&, p] {
            for (Msg_num n = 0; n < c_per_proxy; ++n) {
                Bytes h, payload;
                if (!read_message(fds[p], &h, &payload, seconds(30))) {
                    faults[p] = "nothing after message " + std::to_string(n);
                    return;
                }
                if (h[1] != uint8_t(type_of(n)) || le16(h, 10) != n || payload != payload_of(n, p)) {
                    faults[p] =
                        "message " + std::to_string(n) + " wrong: number " + std::to_string(le16(h, 10));
                    return;
                }
            }
        });
    }
    for (std::thread& t : senders)
        t.join();
    for (std::thread& t : readers)
        t.join();
    for (size_t p = 0; p < c_proxies; ++p)
        EXPECT_EQ(faults[p], "") << "proxy " << p;
    for (int fd : fds)
        ::close(fd);
}

// How the proxy of a listed connection ends, and what becomes of what is queued for it.
struct Ending {
    const char* name;
    bool reset;  // else it ends its stream and keeps reading
};

class Send_ready_ending : public Send_ready, public ::testing::WithParamInterface<Ending> {};

// The send worker is held on connection A (the test holds its lock) after taking the list, so B
// stays listed while its peer ends: B's queued event and callback are still written when the
// peer keeps reading, or the callback comes back as an error answer when it reset; either way B
// is freed and A goes on.
TEST_P(Send_ready_ending, AConnectionEndedWhileListedIsWrittenOrBouncedThenFreed) {
    const Ending ending = GetParam();
    const std::vector<int> fds = connect_proxies(2);
    Epoll_overlapped_tcp* a = record_of(fds[0]);
    Epoll_overlapped_tcp* b = record_of(fds[1]);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    Recorder::get().clear();
    {
        std::unique_lock<std::recursive_mutex> hold_a(a->send_queue_lock);
        enqueue_locked(a, make_message(EMsg::event, 1, 1, Bytes{0x41}));
        ASSERT_TRUE(eventually([&] { return !listed(a); })) << "the worker never took the list";
        {
            std::lock_guard<std::recursive_mutex> lock(b->send_queue_lock);
            enqueue_locked(b, make_message(EMsg::event, 1, 2, Bytes{0x42}));
            Token callback = make_message(EMsg::callback, 1, 3, Bytes{0x43});
            callback.get_header_packet()->set_to_stub(Address(QUOR_LOCAL_HOST_, 4343), stub);
            enqueue_locked(b, callback);
            EXPECT_TRUE(b->send_listed);
        }
        EXPECT_TRUE(listed(b));
        if (ending.reset) {
            reset_close(fds[1]);
        } else {
            ::shutdown(fds[1], SHUT_WR);
        }
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::recursive_mutex> lock(b->send_queue_lock);
            return b->b_recv_closed;
        }));
        EXPECT_TRUE(listed(b)) << "taken off the list by the teardown";
    }
    EXPECT_TRUE(eventually([] { return live_records() == 1; })) << "B never freed";
    Bytes h, payload;
    ASSERT_TRUE(read_message(fds[0], &h, &payload));
    EXPECT_EQ(payload, Bytes{0x41});

    const auto bounced = [](const std::vector<Delivered>& _items) {
        for (const Delivered& d : _items)
            if (d.type() == EMsg::callback_error_return && d.pkt.header.num == 3 &&
                d.pkt.header.error == QUOR_ERR_NOT_CONNECTED_TCP_)
                return true;
        return false;
    };
    if (ending.reset) {
        EXPECT_TRUE(Recorder::get().wait_for(bounced)) << "the callback was lost";
    } else {
        for (const Bytes& expected : {Bytes{0x42}, Bytes{0x43}}) {
            ASSERT_TRUE(read_message(fds[1], &h, &payload));
            EXPECT_EQ(payload, expected);
        }
        EXPECT_TRUE(wait_closed(fds[1]));
        EXPECT_FALSE(bounced(Recorder::get().all())) << "bounced instead of sent";
        ::close(fds[1]);
    }
    ::close(fds[0]);
}

INSTANTIATE_TEST_SUITE_P(Endings, Send_ready_ending,
                         ::testing::Values(Ending{"PeerResets", true}, Ending{"PeerEndsItsStream", false}),
                         [](const ::testing::TestParamInfo<Ending>& _i) {
                             return std::string(_i.param.name);
                         });

}  // namespace
}  // namespace relay_test
