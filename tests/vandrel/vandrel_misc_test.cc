/*
 * Tests small Vandrel helpers: converting seconds to a nanosecond wait, waiting on a condition
 * with or without a limit, deleting and joining a thread through its pointer, IPv4 address text
 * and byte order, setting and clearing flags on sockets and descriptors, and reading the IPv4
 * interface table. Each test stands alone. The interface test depends on the network namespace the
 * test runs in, which two environment variables describe.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <Vandrel/vd_clock.hh>
#include <Vandrel/vd_event.hh>
#include <Vandrel/vd_inet.hh>
#include <Vandrel/vd_thread.hh>

#include "support/private_network.hh"

namespace {

TEST(Vd_clock, NanosecondsTruncateAndClamp) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(Vandrel::vd_nanoseconds(0.5), nanoseconds(500000000));
    // Rounding would give 2000000000; the fraction of a nanosecond is dropped instead.
    EXPECT_EQ(Vandrel::vd_nanoseconds(1.9999999999), nanoseconds(1999999999));
    EXPECT_EQ(Vandrel::vd_nanoseconds(1e-10), nanoseconds(0));
    // Negative and sub-nanosecond limits both become zero, never a negative duration.
    EXPECT_EQ(Vandrel::vd_nanoseconds(-3.0), nanoseconds(0));
    // A limit too long to express waits as long as possible, never zero or negative.
    EXPECT_GT(Vandrel::vd_nanoseconds(1e300), nanoseconds(int64_t(1e18)));
    // 2^32 seconds is about 4.29e18 ns, which still fits in 64 bits and must come out near its
    // true value.
    EXPECT_GT(Vandrel::vd_nanoseconds(4294967296.0), nanoseconds(int64_t(4e18)));
    const auto a = Vandrel::vd_clock();
    const auto b = Vandrel::vd_clock();
    EXPECT_LE(a, b);
    EXPECT_GE(Vandrel::vd_seconds_between(a, b), 0.0);
}

TEST(Vd_event, WaitForTimesOutOrWakes) {
    Vandrel::VD_event event;
    EXPECT_EQ(Vandrel::vd_wait_condition_for(event, 0.05), std::cv_status::timeout);

    std::atomic<bool> stop{false};
    // Notifies every millisecond rather than once, so the waits below return whenever they start
    // and no single notification can be missed.
    std::thread notifier([&] {
        while (!stop) {
            event.condition.notify_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(Vandrel::vd_wait_condition_for(event, 30.0), std::cv_status::no_timeout);
    Vandrel::vd_wait_condition(event);  // returns on the next notification
    stop = true;
    notifier.join();
}

TEST(Vd_thread, DeleteJoinTakesTheThreadOutFirst) {
    std::thread* none = nullptr;
    // A null pointer is accepted and left null.
    Vandrel::vd_delete_join_thread(none);
    EXPECT_EQ(none, nullptr);

    std::atomic<bool> ran{false};
    std::thread* t = new std::thread([&] { ran = true; });
    Vandrel::vd_delete_join_thread(t);
    EXPECT_EQ(t, nullptr);
    EXPECT_TRUE(ran.load());  // joined before it returned
}

TEST(Vd_inet, AddressTextAndBytes) {
    EXPECT_EQ(Vandrel::str_from_ip(0x0100007F), "127.0.0.1");
    EXPECT_EQ(Vandrel::str_from_ip(0xFFFFFFFF), "255.255.255.255");
    // The lowest byte is the first octet: 0x0A00630A reads from its low byte up as 0x0A, 0x63,
    // 0x00, 0x0A, that is 10.99.0.10.
    EXPECT_EQ(Vandrel::str_from_ip(0x0A00630A), "10.99.0.10");
    const uint8_t b1 = 127, b2 = 0, b3 = 0, b4 = 1;
    EXPECT_EQ(Vandrel::inet_addr(b1, b2, b3, b4), 0x0100007Fu);
    const uint8_t c1 = 192, c2 = 168, c3 = 1, c4 = 200;
    // The reverse of str_from_ip: 192 lands in the lowest byte, 0xC0, and 200 in the highest,
    // 0xC8.
    EXPECT_EQ(Vandrel::inet_addr(c1, c2, c3, c4), 0xC801A8C0u);
}

#ifdef _WIN32
// Windows has one such flag, non-blocking mode: a receive with nothing to read then fails at
// once with WSAEWOULDBLOCK instead of waiting out its time limit.
TEST(Vd_inet, NonBlockingOnAndOff) {
    ASSERT_EQ(Vandrel::vd_inet_initialize(), 0);
    const Vandrel::Socket s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    // SO_RCVTIMEO of 50 ms bounds the blocking receive, so with non-blocking mode off recv fails
    // with WSAETIMEDOUT instead of waiting for ever.
    const DWORD limit_ms = 50;
    ASSERT_EQ(
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms), sizeof limit_ms),
        0);
    auto receive_error = [&] {
        char byte;
        return ::recv(s, &byte, 1, 0) == SOCKET_ERROR ? ::WSAGetLastError() : 0;
    };
    EXPECT_EQ(Vandrel::fflag_on(s, Vandrel::vd_nonblocking), 0);
    EXPECT_EQ(receive_error(), WSAEWOULDBLOCK);
    EXPECT_EQ(Vandrel::fflag_off(s, Vandrel::vd_nonblocking), 0);
    EXPECT_EQ(receive_error(), WSAETIMEDOUT);
    EXPECT_EQ(Vandrel::fflag_on(s, 0x4000), -1);  // no other flag exists
    EXPECT_EQ(Vandrel::closesocket(s), 0);
    EXPECT_EQ(Vandrel::fflag_on(s, Vandrel::vd_nonblocking), -1);  // closed socket
    EXPECT_EQ(Vandrel::vd_inet_destroy(), 0);
}
#else
TEST(Vd_inet, FileFlagsOnAndOff) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Success is any value other than -1, so only -1 is tested for.
    EXPECT_NE(Vandrel::fflag_on(fds[0], O_NONBLOCK), -1);
    EXPECT_TRUE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_NE(Vandrel::fflag_off(fds[0], O_NONBLOCK), -1);
    EXPECT_FALSE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    Vandrel::closesocket(fds[0]);
    Vandrel::closesocket(fds[1]);
    // The descriptor has just been closed, so fcntl fails and fflag_on gives -1.
    EXPECT_EQ(Vandrel::fflag_on(fds[0], O_NONBLOCK), -1);  // closed descriptor
    EXPECT_EQ(Vandrel::vd_inet_initialize(), 0);
    EXPECT_EQ(Vandrel::vd_inet_destroy(), 0);
}
#endif

TEST(Vd_inet, InterfaceTableSkipsLoopbackAndComputesBroadcast) {
    Vandrel::IP4_if_table table;
    // The stale entry must vanish, since the returned count has to equal the table's size.
    table.push_back({1, 2, 3, "stale"});  // cleared first
    const size_t count = Vandrel::get_ip4_if_table(&table);
    EXPECT_EQ(count, table.size());
    for (const auto& entry : table) {
        EXPECT_NE(entry.inet, 0x0100007Fu);
        // For a /24 mask, ~netmask sets the last 8 bits, so the broadcast is the address with its
        // host part all ones.
        EXPECT_EQ(entry.broadcast, entry.inet | ~entry.netmask);
    }
    // In the test's own namespace there is only loopback.
    if (std::getenv(quor_test::real_network_env) == nullptr &&
        std::getenv(quor_test::netns_ready_env) == nullptr) {
        // Zero only when neither variable says that a real network or a prepared namespace is in
        // use.
        EXPECT_EQ(count, 0u);
    }
}

}  // namespace
