// A stub that greets and then reads nothing: what a proxy sends toward it is refused with
// QUOR_ERR_BUSY_LOCALHOST_ once the queue of its connection is full, whichever way the call
// is made, and the queue stays within its limit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/Memory/quor_memory.hh>
#include <Quor36/quor.hh>

namespace {

using namespace Quor36;
using Clock = std::chrono::steady_clock;

constexpr IP c_loopback = 0x0100007F;  // 127.0.0.1 in network order
// 4 << 20 is 4194304 bytes; the test checks both the queue's peak and the point of refusal against
// this limit.
constexpr size_t c_default_queue_limit = size_t(4) << 20;

// Calls the predicate every 5 ms for up to 15 s, so a connection that never comes fails its
// assertion instead of hanging the test.
bool eventually(const std::function<bool()>& _pred) {
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (!_pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Listens on 127.0.0.1; accept_and_greet takes one connection, reads the proxy's greeting and
// answers with a stub's greeting, and from then on reads nothing.
class Deaf_stub {
public:
    Deaf_stub() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // a{} leaves sin_port 0, so the kernel picks the port, and getsockname reads it back into
        // port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = c_loopback;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Deaf_stub() {
        if (conn >= 0) ::close(conn);
        ::close(listener);
    }
    bool accept_and_greet() {
        pollfd p{listener, POLLIN, 0};
        // Waits up to 10 s for the proxy to connect, and returns false on a timeout or a poll
        // error.
        if (::poll(&p, 1, 10000) != 1) return false;
        conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<uint8_t> greeting(1024);
        // recv may return fewer bytes than asked, so the loop gathers exactly 1024; a closed or
        // failed connection returns false.
        for (size_t got = 0; got < greeting.size();) {
            const ssize_t n = ::recv(conn, greeting.data() + got, greeting.size() - got, 0);
            if (n <= 0) return false;
            got += size_t(n);
        }
        std::vector<uint8_t> mine(1024, 0);
        std::memcpy(mine.data() + 892, "deaf", 4);
        // The stub's port goes into bytes 1020 and 1021, low byte first; port 40000 (0x9C40), for
        // example, gives 0x40 then 0x9C.
        mine[1020] = uint8_t(port);
        mine[1021] = uint8_t(port >> 8);
        mine[1022] = greeting[1020];  // the proxy's own port, as it named it
        mine[1023] = greeting[1021];
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and success
        // means all 1024 bytes went out in one call.
        return ::send(conn, mine.data(), mine.size(), MSG_NOSIGNAL) == ssize_t(mine.size());
    }

    int listener = -1;
    int conn = -1;
    Port port = 0;
};

class Busy_localhost : public ::testing::Test {
protected:
    // TearDown finalizes the library and then requires that no blocks remain, so a refused call
    // that kept its block fails the test.
    void SetUp() override { initialize(4, 16, 1, 19848); }
    void TearDown() override {
        finalize();
        EXPECT_EQ(get_blocks_left_at_finalize(), 0u);
    }
};

TEST_F(Busy_localhost, AProxyWhoseStubReadsNothingIsRefusedOnceItsQueueIsFull) {
    Deaf_stub stub;
    Proxy_call proxy(1);
    const std::string url = "quor36://eager@127.0.0.1:" + std::to_string(stub.port);
    ASSERT_EQ(proxy.start(url.c_str()), QUOR_ERR_NONE_);
    ASSERT_TRUE(stub.accept_and_greet());
    ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }));

    const std::vector<uint8_t> bytes(16 << 10, 0x61);
    Error refused = QUOR_ERR_NONE_;
    size_t taken = 0;
    // The loop ends at the first refusal or after 64 MiB offered, which is 4096 calls of 16 KiB,
    // so a proxy that never refuses still ends the loop and fails the check below with its count.
    while (refused == QUOR_ERR_NONE_ && taken * bytes.size() < (size_t(64) << 20)) {
        Msg_num num = 0;
        refused = proxy.delegate_call(&num, bytes.data(), Pksize(bytes.size()), 60.0);
        // Counts only the calls the proxy accepted; the stub reads nothing, so each of them stays
        // in the queue.
        taken += refused == QUOR_ERR_NONE_;
    }
    EXPECT_EQ(refused, QUOR_ERR_BUSY_LOCALHOST_) << taken << " calls taken";
    // The asynchronous path must be refused too, with the error reported by await_return.
    Promise_ promise = proxy.async_call(bytes.data(), Pksize(bytes.size()), 5.0);
    Pksize size = 0;
    EXPECT_EQ(proxy.await_return(promise, nullptr, &size, nullptr), QUOR_ERR_BUSY_LOCALHOST_);
    const Queued_bytes q = get_queued_bytes(Address(c_loopback, stub.port), false);
    // Refusal is correct only once one more 16 KiB call plus 20 bytes would pass the limit. With a
    // limit of 4194304, the queue must already hold more than 4194304 − 16384 − 20 = 4177900
    // bytes.
    EXPECT_GT(q.now + 20 + bytes.size(), c_default_queue_limit) << "refused before the queue was full";
    EXPECT_LE(q.peak, c_default_queue_limit);
    EXPECT_EQ(proxy.stop(), QUOR_ERR_NONE_);
}

}  // namespace
