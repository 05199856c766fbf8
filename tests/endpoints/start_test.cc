// What start accepts and refuses: proxy URLs that can never connect are refused at once with a
// line in the log, every form a stub may be reached by stays accepted, a stub name no
// announcement carries is refused, and a stub whose port another program holds gets an error
// code, never a system error number. A null text is no stub at any door.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <string>
#include <type_traits>

#include <Quor/quor_log.hh>

#include "endpoint_fixture.hh"
#include "support/log_level.hh"

namespace {

using namespace endpoint_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

const std::string longest_name(1023, 'n');  // what a name announcement carries

TEST_F(Library, ProxyStartRefusesWhatCanNeverConnectAndAcceptsEveryForm) {
    struct Case {
        const char* url;
        bool accepted;
    };
    const std::string longest = longest_name, too_long = longest_name + "n";
    const std::string host_longest = "127.0.0.1:" + longest, host_too_long = "127.0.0.1:" + too_long;
    const Case cases[] = {
        // A stub named, alone or after a host; protocol, proxy name and a trailing path around it.
        {"motor", true},
        {":motor", true},
        {"quor36://motor", true},
        {"me@motor", true},
        {"quor36://me@127.0.0.1:motor/ignored", true},
        {"a b c", true},  // any text is a stub name that a stub may carry
        {longest.c_str(), true},
        {host_longest.c_str(), true},
        {"127.0.0.1:0", true},  // 0 is a name
        {":70000", true},       // without a host, a number is a name too
        // Ports, within range, also with text after the number.
        {"127.0.0.1:1", true},
        {"127.0.0.1:65535", true},
        {"127.0.0.1:80x", true},
        {"localhost:7000", true},
        {"[127.0.0.0/8]:7000", true},
        {"[127.0.0.1]:motor", true},
        // Refused: no stub, a port outside 1..65535, a name no announcement carries, a host that
        // is no address and does not resolve, a network that is not one.
        {nullptr, false},
        {"", false},
        {"me@", false},
        {"quor36://", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:70000", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:-1", false},
        {"127.0.0.1:99999999999999999999", false},
        {"[127.0.0.0/8]:70000", false},
        {too_long.c_str(), false},
        {host_too_long.c_str(), false},
        {"no-such-host.invalid:7000", false},
        {"[ten.zero]:7000", false},
    };
    const quor_test::Log_level_scope errors(Log_level::errors);
    for (const Case& c : cases) {
        const std::string shown = c.url == nullptr ? "(null)" : std::string(c.url).substr(0, 40);
        SCOPED_TRACE(shown);
        Proxy proxy;
        CaptureStdout();
        const Error started = proxy.start(c.url);
        const std::string log = GetCapturedStdout();
        if (c.accepted) {
            EXPECT_EQ(started, QUOR_ERR_NONE_);
            EXPECT_TRUE(proxy.is_started());
            EXPECT_EQ(log.find("can never connect"), std::string::npos) << log;
            EXPECT_EQ(proxy.stop(), QUOR_ERR_NONE_);
        } else {
            EXPECT_EQ(started, QUOR_ERR_NOT_CONNECTED_TCP_);
            EXPECT_FALSE(proxy.is_started());
            EXPECT_NE(log.find("proxy start refused"), std::string::npos) << log;
            EXPECT_EQ(proxy.stop(), QUOR_ERR_IS_NOT_CREATED_);
        }
    }
}

// A refused start leaves the proxy free for a good one; a name of spaces reaches its stub.
TEST_F(Library, ARefusedStartLeavesTheProxyToStartAgainAndAnyNameConnects) {
    Watched_stub named;
    Port port = 0;
    ASSERT_EQ(named.start("a b c", &port), QUOR_ERR_NONE_);
    Proxy proxy;
    ASSERT_EQ(proxy.start("127.0.0.1:70000"), QUOR_ERR_NOT_CONNECTED_TCP_);
    ASSERT_EQ(proxy.start("a b c"), QUOR_ERR_NONE_);
    EXPECT_TRUE(wait_until([&] { return proxy.is_connected() && !named.connected().empty(); }, 20.0));
    proxy.stop();
    named.stop();
}

// The longest name an announcement carries is heard and found; one character more is refused
// before any socket opens, and the stub stays free for a good name.
TEST_F(Library, StubNamesUpToWhatAnAnnouncementCarriesAreFoundLongerOnesRefused) {
    const quor_test::Log_level_scope errors(Log_level::errors);
    Watched_stub at_limit;
    Port port = 0;
    ASSERT_EQ(at_limit.start(longest_name.c_str(), &port), QUOR_ERR_NONE_);
    Proxy proxy;
    ASSERT_EQ(proxy.start(longest_name.c_str()), QUOR_ERR_NONE_);
    EXPECT_TRUE(wait_until([&] { return proxy.is_connected() && !at_limit.connected().empty(); }, 20.0));

    Stub too_long;
    Port other = 0;
    CaptureStdout();
    const Error started = too_long.start((longest_name + "n").c_str(), &other);
    const std::string log = GetCapturedStdout();
    EXPECT_EQ(started, QUOR_ERR_TOO_BIG_SIZE_);
    EXPECT_FALSE(too_long.is_started());
    EXPECT_EQ(other, 0u) << "no socket was opened";
    EXPECT_NE(log.find("stub start refused"), std::string::npos) << log;
    EXPECT_NE(log.find("1024 characters"), std::string::npos) << log;
    ASSERT_EQ(too_long.start("short enough", &other), QUOR_ERR_NONE_);
    EXPECT_EQ(too_long.stop(), QUOR_ERR_NONE_);
    EXPECT_EQ(proxy.stop(), QUOR_ERR_NONE_);
    EXPECT_EQ(at_limit.stop(), QUOR_ERR_NONE_);
}

TEST_F(Library, ANullTextIsNoStubAtAnyDoor) {
    const Address untouched(0x04030201, 4321);
    Address out[2] = {untouched, untouched};
    EXPECT_EQ(get_address(nullptr, out), 0u);
    EXPECT_EQ(get_addresses(nullptr, out, 2), 0u);
    for (const Address& a : out)
        EXPECT_TRUE(a.ip == untouched.ip && a.port == untouched.port);
    Proxy proxy;
    EXPECT_EQ(proxy.start(nullptr), QUOR_ERR_NOT_CONNECTED_TCP_);
    EXPECT_FALSE(proxy.is_started());
}

// A port that another program listens on: an Error the application can name, not errno.
TEST_F(Library, StubStartOnAPortHeldElsewhereReturnsAnError) {
    const auto held = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(held, static_cast<std::remove_const_t<decltype(held)>>(-1));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    Port port = ntohs(addr.sin_port);

    const quor_test::Log_level_scope errors(Log_level::errors);
    Stub stub;
    CaptureStdout();
    const Error started = stub.start("", &port);
    const std::string log = GetCapturedStdout();
#ifdef _WIN32
    ::closesocket(held);
    const std::string reason = "error 10048";  // WSAEADDRINUSE: Winsock's number, not its text
#else
    ::close(held);
    const std::string reason = "Address already in use";
#endif
    EXPECT_EQ(started, QUOR_ERR_ALREADY_USED_ADDR_);
    EXPECT_LT(started, 0) << "an Error, not a system error number";
    EXPECT_FALSE(stub.is_started());
    EXPECT_NE(log.find(reason), std::string::npos) << log;
}

}  // namespace
