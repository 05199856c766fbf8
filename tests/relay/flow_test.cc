// What a connection may keep queued: a proxy that asks and never reads the answers, and a stub
// that never reads the requests. Each side's queue stays within the limit, and the other
// connections go on being served.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "relay_harness.hh"

namespace relay_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t c_limit = size_t(1) << 20;  // SEND_QUEUE_LIMIT in these tests
constexpr size_t c_payload = 1024;
constexpr size_t c_message = 20 + c_payload;
constexpr size_t c_flood_most = size_t(64) << 20;

Bytes call_bytes(Port _gport, Msg_num _num, uint8_t _fill) {
    Bytes b = header(48, _gport, 1, _num, 0, c_payload);
    b.resize(c_message, _fill);
    return b;
}

struct Flood {
    size_t sent = 0;
    bool held_back = false;  // the peer took nothing more for the whole stall time
};

// Writes 1 KiB calls on _fd as fast as the socket takes them, reading nothing, until _most bytes
// are out, _time has passed, or nothing more went out for _stall.
Flood flood_calls(int _fd, Port _gport, size_t _most, Clock::duration _time, Clock::duration _stall) {
    Bytes batch;
    for (Msg_num n = 0; n < 64; ++n) {
        const Bytes one = call_bytes(_gport, n, 0x5A);
        batch.insert(batch.end(), one.begin(), one.end());
    }
    Flood f;
    size_t offset = 0;
    const auto end = Clock::now() + _time;
    auto last_progress = Clock::now();
    while (f.sent < _most && Clock::now() < end) {
        const ssize_t n =
            ::send(_fd, batch.data() + offset, batch.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            f.sent += size_t(n);
            offset = (offset + size_t(n)) % batch.size();
            last_progress = Clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        if (Clock::now() - last_progress >= _stall) {
            f.held_back = true;
            break;
        }
        pollfd p{_fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
    return f;
}

// One call from _fd and its answer: a call_return with the same number and bytes.
::testing::AssertionResult call_answered(int _fd, Msg_num _num) {
    send_all(_fd, call_bytes(local_port_of(_fd), _num, uint8_t(_num)));
    Bytes h, payload;
    if (!read_message(_fd, &h, &payload))
        return ::testing::AssertionFailure() << "no answer to call " << _num;
    if (h[1] != 49 || le16(h, 10) != _num || payload != Bytes(c_payload, uint8_t(_num)))
        return ::testing::AssertionFailure() << "wrong answer to call " << _num;
    return ::testing::AssertionSuccess();
}

class Flow : public Relay_fixture {
protected:
    void SetUp() override {
        use_config("SEND_QUEUE_LIMIT=" + std::to_string(c_limit) + "\n");
        Relay_fixture::SetUp();
        Recorder::get().set_echo_calls(true);
    }
};

// A proxy that floods a stub with calls and never reads the answers: the stub stops reading
// its connection once the answers queued for it pass the limit, and TCP flow control holds the
// proxy back. Another proxy's calls are answered throughout. Once the flooder goes away, its
// connection (whose reading was paused) is torn down as any other.
TEST_F(Flow, APeerThatNeverReadsIsHeldBackWhileAnotherIsServed) {
    Address stub(0, 0, "stubFlow");
    ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
    int flooder = greeted_raw_proxy(stub.port, "flooder");
    int other = greeted_raw_proxy(stub.port, "other");
    const Address flooder_addr(c_loopback, local_port_of(flooder));
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 2));

    std::atomic<bool> flooding{true};
    Flood flood;
    std::thread flooder_thread([&] {
        flood = flood_calls(flooder, flooder_addr.port, c_flood_most, seconds(20), seconds(2));
        flooding = false;
    });
    Msg_num num = 0;
    size_t answered_during_flood = 0;
    while (flooding) {
        if (!call_answered(other, ++num)) break;
        ++answered_during_flood;
    }
    flooder_thread.join();
    EXPECT_TRUE(call_answered(other, ++num)) << "once the flooder is held back";

    const Queued_bytes q = get_queued_bytes(flooder_addr, true);
    std::printf(
        "flood: %zu bytes of calls sent before held back (%s); answers queued for the flooder: "
        "%zu now, %zu at most (limit %zu); other proxy: %zu calls answered during the flood\n",
        flood.sent, flood.held_back ? "yes" : "no", q.now, q.peak, c_limit, answered_during_flood);
    EXPECT_TRUE(flood.held_back) << "the stub kept reading";
    EXPECT_LT(flood.sent, c_flood_most);
    EXPECT_GT(q.peak, c_limit) << "held back by something else than the limit";
    EXPECT_LE(q.peak, c_limit + c_message) << "queued beyond the limit and the last answer";
    EXPECT_GE(answered_during_flood, 1u);

    // What the stub starts itself is refused while the queue is over the limit; an answer to a
    // request it read still goes in.
    Token callback = make_message(EMsg::callback, 1, 1, Bytes(16, 1));
    const Error callback_sent = send_tcp_server(flooder_addr, callback, callback.get_header_packet());
    EXPECT_EQ(callback_sent, QUOR_ERR_BUSY_LOCALHOST_);
    if (callback_sent != QUOR_ERR_NONE_) callback.free();  // a refused message stays with the caller
    Token answer = make_message(EMsg::call_return, 1, 1, Bytes(16, 1));
    EXPECT_EQ(send_tcp_server(flooder_addr, answer, answer.get_header_packet()), QUOR_ERR_NONE_);

    reset_close(flooder);
    EXPECT_TRUE(Recorder::get().wait_for([](const std::vector<Delivered>& _items) {
        for (const Delivered& d : _items)
            if (d.type() == EMsg::ctrl && d.pkt.header.code == c_mccr_tcp_disconnected_from_client)
                return true;
        return false;
    })) << "the paused connection did not see its peer go";
    EXPECT_TRUE(eventually([] {
        std::lock_guard<std::mutex> lock(gp_relay->tcp_records_lock);
        return gp_relay->tcp_records.size() == 1;
    }));
    EXPECT_TRUE(call_answered(other, ++num));
    ::close(other);
}

// Reading pauses at a message boundary with more already read past it; once the peer reads its
// answers, reading resumes with those, and every call is answered once and in order.
TEST_F(Flow, APausedConnectionAnswersEveryCallInOrderOnceThePeerReads) {
    Address stub(0, 0, "stubResume");
    ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
    const int fd = greeted_raw_proxy(stub.port, "resumer");
    const Address addr(c_loopback, local_port_of(fd));
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 1));
    constexpr size_t c_calls = 12000;  // far past the limit and what the sockets buffer
    std::thread writer([&] {
        Bytes all;
        for (size_t n = 0; n < c_calls; ++n) {
            const Bytes one = call_bytes(addr.port, Msg_num(n), uint8_t(n));
            all.insert(all.end(), one.begin(), one.end());
        }
        send_all(fd, all);
    });
    EXPECT_TRUE(eventually([&] { return get_queued_bytes(addr, true).peak > c_limit; })) << "never paused";
    size_t answered = 0;
    for (; answered < c_calls; ++answered) {
        Bytes h, payload;
        if (!read_message(fd, &h, &payload)) break;
        const Msg_num num = Msg_num(answered);
        if (h[1] != 49 || le16(h, 10) != num || payload != Bytes(c_payload, uint8_t(num))) break;
    }
    EXPECT_EQ(answered, c_calls) << "the first call not answered, or answered out of order";
    ::shutdown(fd, answered == c_calls ? SHUT_RD : SHUT_RDWR);  // a writer still blocked fails and ends
    writer.join();
    // Each return, whether written alone or gathered with others, waits for its acknowledgement
    // once; the acknowledgements then empty the list.
    const auto waiting = [&] {
        std::lock_guard<std::recursive_mutex> map_lock(gp_relay->establish_server_map_lock);
        Epoll_overlapped_tcp* r = gp_relay->establish_server_map.at(addr);
        std::lock_guard<std::recursive_mutex> lock(r->ack_wait_q_lock);
        return r->ack_wait_q.size();
    };
    if (answered == c_calls) {
        EXPECT_EQ(waiting(), c_calls);
        Bytes acks;
        for (size_t n = 0; n < c_calls; ++n) {
            const Bytes one = header(52, addr.port, 1, Msg_num(n), 0, 0);
            acks.insert(acks.end(), one.begin(), one.end());
        }
        send_all(fd, acks);
        EXPECT_TRUE(eventually([&] { return waiting() == 0; })) << waiting() << " left";
    }
    ::close(fd);
}

// A stub that greets and then reads nothing: the proxy's connection is still read, but what the
// proxy side starts (requests, answers to callbacks) is refused once it would pass the limit.
TEST_F(Flow, AProxysMessagesAreRefusedOnceItsQueueIsFull) {
    Port port = 0;
    int listener = raw_listen(&port);
    const Address stub(c_loopback, port);
    ASSERT_EQ(add_client(stub, "proxyFull"), QUOR_ERR_NONE_);
    int conn = raw_accept(listener);
    Bytes g;
    ASSERT_TRUE(read_exact(conn, 1024, &g));
    send_all(conn, greeting("deaf", port, 5555));
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 1));

    Error refused = QUOR_ERR_NONE_;
    size_t accepted = 0;
    for (Msg_num n = 1; accepted * c_message < c_flood_most; ++n) {
        Token t = make_message(EMsg::call, 1, n, Bytes(c_payload, 0x33));
        refused = send_tcp_client(stub, t, t.get_header_packet());
        if (refused != QUOR_ERR_NONE_) {
            t.free();  // a refused message stays with the caller
            break;
        }
        ++accepted;
    }
    EXPECT_EQ(refused, QUOR_ERR_BUSY_LOCALHOST_) << accepted << " calls taken";
    const Queued_bytes q = get_queued_bytes(stub, false);
    EXPECT_LE(q.peak, c_limit);
    EXPECT_GT(q.now + c_message, c_limit) << "refused before the queue was full";
    Token answer = make_message(EMsg::callback_return, 1, 1, Bytes(c_payload, 0x44));
    const Error answer_sent = send_tcp_client(stub, answer, answer.get_header_packet());
    EXPECT_EQ(answer_sent, QUOR_ERR_BUSY_LOCALHOST_);
    if (answer_sent != QUOR_ERR_NONE_) answer.free();
    EXPECT_EQ(get_connection_drops(stub, false)[Drop_reason::send_queue_full], 2u);

    // The connection is still read: a return from the stub arrives; its acknowledgement, which
    // would pass the limit, is not queued.
    send_all(conn, header(49, 0, 1, 7, 0, 0));
    EXPECT_TRUE(Recorder::get().wait_count(EMsg::call_return, 1));
    EXPECT_LE(get_queued_bytes(stub, false).peak, c_limit);
    ::close(conn);
    ::close(listener);
}

// A proxy that reads every answer but acknowledges none: the returns the stub keeps for the
// acknowledgements stay bounded, the oldest forgotten first.
TEST_F(Flow, APeerThatNeverAcknowledgesCannotGrowTheAcknowledgementList) {
    Address stub(0, 0, "stubAck");
    ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
    int fd = greeted_raw_proxy(stub.port, "no-acks");
    const Port me = local_port_of(fd);
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 1));
    const auto waiting = [&] {
        std::lock_guard<std::recursive_mutex> map_lock(gp_relay->establish_server_map_lock);
        Epoll_overlapped_tcp* r = gp_relay->establish_server_map.at(Address(c_loopback, me));
        std::lock_guard<std::recursive_mutex> lock(r->ack_wait_q_lock);
        return r->ack_wait_q.size();
    };
    constexpr Msg_num c_batch = 256;
    const size_t calls = c_ack_wait_limit + 2 * c_batch;
    Bytes batch;
    for (Msg_num n = 0; n < c_batch; ++n) {
        const Bytes one = header(48, me, 1, n, 0, 0);
        batch.insert(batch.end(), one.begin(), one.end());
    }
    for (size_t sent = 0; sent < calls; sent += c_batch) {
        send_all(fd, batch);
        Bytes answers;
        ASSERT_TRUE(read_exact(fd, 20 * c_batch, &answers)) << "after " << sent << " calls";
    }
    EXPECT_EQ(waiting(), c_ack_wait_limit);
    const Drop_counts dropped = get_connection_drops(Address(c_loopback, me), true);
    EXPECT_EQ(dropped[Drop_reason::ack_list_overflow], calls - c_ack_wait_limit);
    EXPECT_EQ(dropped.total(), calls - c_ack_wait_limit);
    ::close(fd);
}

}  // namespace
}  // namespace relay_test
