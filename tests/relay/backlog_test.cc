// What a connection may have waiting on the receiving side: the messages it handed up that the
// processor has not finished with. Here the recorder plays a processor whose handlers are stuck
// (it holds what it gets), so the connection stops reading at RECV_BACKLOG_LIMIT, holds its peer
// back through TCP, and reads on once the held messages are released: every message arrives
// once, in order, also those already read past the pause when the peer has nothing more to send.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "relay_harness.hh"

namespace relay_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A message's weight in the backlog: its header block and its data block.
size_t charge_of(size_t _payload) {
    return 2 * packet_record_size + _payload;
}

// A message of the given type whose payload starts with its running number.
Bytes numbered(uint8_t _type, Port _gport, uint32_t _n, size_t _payload) {
    Bytes b = header(_type, _gport, 1, uint16_t(_n), 0, uint32_t(_payload));
    const size_t at = b.size();
    b.resize(at + _payload, uint8_t(_n));
    std::memcpy(b.data() + at, &_n, sizeof _n);
    return b;
}

// Writes _count numbered messages of one size on a raw socket, as fast as the socket takes them.
class Writer {
public:
    Writer(int _fd, size_t _count, std::function<Bytes(uint32_t)> _make)
        : fd_(_fd), count_(_count), make_(std::move(_make)) {}

    // Until all are out or nothing more went out for _stall; returns how many went out whole.
    size_t until_held_back(milliseconds _stall) {
        auto last_progress = Clock::now();
        for (;;) {
            if (pending_.empty()) {
                if (made_ == count_) return whole();
                pending_ = make_(uint32_t(made_++));
                message_size_ = pending_.size();
            }
            const ssize_t n = ::send(fd_, pending_.data(), pending_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                pending_.erase(pending_.begin(), pending_.begin() + n);
                sent_bytes_ += size_t(n);
                last_progress = Clock::now();
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return whole();
            if (Clock::now() - last_progress >= _stall) return whole();
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 20);
        }
    }
    // The rest, blocking: the message cut short first.
    void finish() {
        send_all(fd_, pending_);
        pending_.clear();
        for (; made_ < count_; ++made_)
            send_all(fd_, make_(uint32_t(made_)));
    }

private:
    size_t whole() const { return message_size_ == 0 ? 0 : sent_bytes_ / message_size_; }

    int fd_;
    size_t count_;
    std::function<Bytes(uint32_t)> make_;
    Bytes pending_;
    size_t made_ = 0, sent_bytes_ = 0, message_size_ = 0;
};

// The numbers the recorder got in messages of _type, in arrival order.
std::vector<uint32_t> numbers_of(EMsg _type) {
    std::vector<uint32_t> out;
    for (const Delivered& d : Recorder::get().all()) {
        if (d.type() != _type || d.payload.size() < 4) continue;
        uint32_t n = 0;
        std::memcpy(&n, d.payload.data(), 4);
        out.push_back(n);
    }
    return out;
}

::testing::AssertionResult each_once_in_order(const std::vector<uint32_t>& _got, size_t _count) {
    if (_got.size() != _count)
        return ::testing::AssertionFailure() << _got.size() << " of " << _count << " arrived";
    for (size_t i = 0; i < _got.size(); ++i)
        if (_got[i] != i)
            return ::testing::AssertionFailure() << "message " << _got[i] << " arrived " << i << "th";
    return ::testing::AssertionSuccess();
}

class Backlog : public Relay_fixture {
protected:
    void SetUp() override {}
    void start(size_t _limit) {
        limit = _limit;
        use_config("RECV_BACKLOG_LIMIT=" + std::to_string(_limit) + "\n");
        Relay_fixture::SetUp();
    }
    // A proxy's connection to a raw stub, greeted; the raw stub's socket is returned.
    int connect_proxy(const Address& _stub, int _listener) {
        EXPECT_EQ(add_client(_stub, "subscriber"), QUOR_ERR_NONE_);
        const int conn = raw_accept(_listener);
        Bytes g;
        EXPECT_TRUE(read_exact(conn, 1024, &g));
        send_all(conn, greeting("publisher", _stub.port, 5555));
        EXPECT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 1));
        return conn;
    }

    size_t limit = 0;
};

// A stub floods a proxy's connection with 64 KiB events while nothing is handled: the proxy's
// connection stops reading once its backlog passes the limit (never holding more than the limit
// and the one message that passed it), and the stub is held back. Released, everything the stub
// sent arrives once and in order.
TEST_F(Backlog, AProxysConnectionStopsReadingAtItsLimitAndReadsOnOnceReleased) {
    start(size_t(1) << 20);
    constexpr size_t c_payload = 64 * 1024;
    constexpr size_t c_events = 1024;  // 64 MiB: far past the limit and what the sockets buffer
    Port port = 0;
    const int listener = raw_listen(&port);
    const Address stub(c_loopback, port);
    const int conn = connect_proxy(stub, listener);
    Recorder::get().set_hold(true);

    Writer writer(conn, c_events, [](uint32_t _n) { return numbered(69, 0, _n, c_payload); });
    const size_t before_pause = writer.until_held_back(seconds(1));
    const Queued_bytes q = get_queued_bytes(stub, false);
    std::printf("held back after %zu of %zu events of 64 KiB; backlog %zu now, %zu at most (limit %zu); %s\n",
                before_pause, c_events, q.backlog, q.backlog_peak, limit, q.paused ? "paused" : "reading");
    EXPECT_LT(before_pause, c_events) << "the connection kept reading";
    EXPECT_TRUE(q.paused);
    EXPECT_GT(q.backlog_peak, limit) << "held back by something else than the limit";
    EXPECT_LE(q.backlog_peak, limit + charge_of(c_payload)) << "read past the message that passed the limit";
    EXPECT_EQ(q.backlog, q.backlog_peak) << "nothing was handled, yet the backlog went down";

    Recorder::get().set_hold(false);
    EXPECT_GT(Recorder::get().release_held(), 0u);
    std::thread rest([&] { writer.finish(); });
    const bool all = Recorder::get().wait_count(EMsg::event, c_events, seconds(60));
    rest.join();
    EXPECT_TRUE(all);
    EXPECT_TRUE(each_once_in_order(numbers_of(EMsg::event), c_events));
    EXPECT_EQ(get_queued_bytes(stub, false).backlog, 0u);
    del_client(stub);
    ::close(conn);
    ::close(listener);
}

// Reading pauses with messages already read past the pause, and the proxy that sent them has
// nothing more to send: once released, they are cut and handed up all the same (a stub's
// connection, its proxy's commands).
TEST_F(Backlog, AStubsConnectionHandsUpWhatItReadPastThePauseWhenThePeerIsSilent) {
    start(16 * 1024);
    constexpr size_t c_payload = 1000;
    constexpr size_t c_commands = 50;  // about 50 KiB: one read, past the limit
    Address stub(0, 0, "stubBacklog");
    ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
    const int fd = greeted_raw_proxy(stub.port, "poster");
    const Address proxy(c_loopback, local_port_of(fd));
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 1));
    Recorder::get().set_hold(true);

    Bytes all;
    for (uint32_t n = 0; n < c_commands; ++n) {
        const Bytes one = numbered(85, proxy.port, n, c_payload);
        all.insert(all.end(), one.begin(), one.end());
    }
    send_all(fd, all);
    ASSERT_TRUE(eventually([&] { return get_queued_bytes(proxy, true).paused; })) << "never paused";
    const size_t before = Recorder::get().count_of(EMsg::command_tcp, 1);
    EXPECT_LT(before, c_commands);
    EXPECT_LE(get_queued_bytes(proxy, true).backlog_peak, limit + charge_of(c_payload));

    Recorder::get().set_hold(false);
    Recorder::get().release_held();
    EXPECT_TRUE(Recorder::get().wait_count(EMsg::command_tcp, c_commands))
        << "what was read past the pause stayed";
    EXPECT_TRUE(each_once_in_order(numbers_of(EMsg::command_tcp), c_commands));
    EXPECT_FALSE(get_queued_bytes(proxy, true).paused);
    ::close(fd);
}

// What the processor refuses outright is released by the relay at once: a connection whose every
// message is refused never pauses, however much passes through it.
TEST_F(Backlog, RefusedMessagesAreReleasedAtOnce) {
    start(16 * 1024);
    Address stub(0, 0, "stubRefusing");
    ASSERT_EQ(add_server(&stub), QUOR_ERR_NONE_);
    const int fd = greeted_raw_proxy(stub.port, "refused");
    const Address proxy(c_loopback, local_port_of(fd));
    ASSERT_TRUE(Recorder::get().wait_count(EMsg::ctrl, 1));
    Recorder::get().set_refuse(true);
    constexpr size_t c_commands = 200;  // about 200 KiB: far past the limit
    for (uint32_t n = 0; n < c_commands; ++n)
        send_all(fd, numbered(85, proxy.port, n, 1000));
    EXPECT_TRUE(eventually([] { return Recorder::get().refused_count() == c_commands; }))
        << Recorder::get().refused_count() << " refused";
    const Queued_bytes q = get_queued_bytes(proxy, true);
    EXPECT_FALSE(q.paused);
    EXPECT_EQ(q.backlog, 0u);
    ::close(fd);
}

// A proxy removed while its connection is paused: nothing more goes up, the connection reads on
// to see its end and is freed, and the messages the processor still held are released after it
// is gone.
TEST_F(Backlog, MessagesReleasedAfterTheirConnectionIsGone) {
    start(64 * 1024);
    Port port = 0;
    const int listener = raw_listen(&port);
    const Address stub(c_loopback, port);
    const int conn = connect_proxy(stub, listener);
    Recorder::get().set_hold(true);
    Writer writer(conn, 1000, [](uint32_t _n) { return numbered(69, 0, _n, 4096); });
    writer.until_held_back(seconds(1));
    ASSERT_TRUE(get_queued_bytes(stub, false).paused);
    const size_t handed_up = Recorder::get().count();

    del_client(stub);
    EXPECT_TRUE(wait_closed(conn)) << "the removed connection did not close its side";
    ::close(conn);
    EXPECT_TRUE(eventually([] {
        std::lock_guard<std::mutex> lock(gp_relay->tcp_records_lock);
        return gp_relay->tcp_records.empty();
    })) << "the paused connection was never freed";
    EXPECT_EQ(Recorder::get().count(), handed_up) << "a removed connection handed something up";
    EXPECT_GT(Recorder::get().release_held(), 0u);
    ::close(listener);
}

}  // namespace
}  // namespace relay_test
