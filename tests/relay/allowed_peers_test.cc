// Which networks a stub accepts its proxies from: the strict reading of network texts, and the
// refusal of connections and datagrams from elsewhere where they enter the relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "raw_peers.hh"

namespace relay_test {
namespace {

// Expected bases and masks are compared in the byte order inet_addr returns, so the parser's
// Network fields must hold addresses in that same network order.
IP ip_of(const char* _dotted) {
    return ::inet_addr(_dotted);
}

// Each row gives a text and whether it is accepted; an accepted text must also yield the listed
// base and mask. A bare address counts as a /32, and anything beyond decimal octets and a decimal
// prefix is refused.
TEST(Network_text, AcceptsStrictCidrAndRefusesEverythingElse) {
    const struct {
        const char* text;
        bool accepted;
        const char* base;  // expected when accepted
        const char* mask;
    } cases[] = {
        {"10.0.0.0/8", true, "10.0.0.0", "255.0.0.0"},
        {"192.168.7.0/24", true, "192.168.7.0", "255.255.255.0"},
        {"10.99.1.5", true, "10.99.1.5", "255.255.255.255"},  // a bare address: one host
        {"10.99.1.5/32", true, "10.99.1.5", "255.255.255.255"},
        {"0.0.0.0/0", true, "0.0.0.0", "0.0.0.0"},
        {"172.16.0.0/12", true, "172.16.0.0", "255.240.0.0"},
        {"255.255.255.254/31", true, "255.255.255.254", "255.255.255.254"},
        {"", false, nullptr, nullptr},
        {"10.0.0.1/8", false, nullptr, nullptr},  // bits beyond the prefix
        {"10.0.0.0/33", false, nullptr, nullptr},
        {"10.0.0.0/", false, nullptr, nullptr},
        {"10.0.0.0/08", false, nullptr, nullptr},  // leading zero in the prefix
        {"10.0.0.0/-1", false, nullptr, nullptr},
        {"010.0.0.0/8", false, nullptr, nullptr},  // leading zero in an octet
        {"256.0.0.0/8", false, nullptr, nullptr},
        {"10.0.0/24", false, nullptr, nullptr},
        {"10.0.0.0.0/24", false, nullptr, nullptr},
        {"10..0.0/24", false, nullptr, nullptr},
        {"10.0.0.0 /24", false, nullptr, nullptr},
        {" 10.0.0.0/24", false, nullptr, nullptr},
        {"10.0.0.0/24x", false, nullptr, nullptr},
        {"+10.0.0.0/24", false, nullptr, nullptr},
        {"0x0a.0.0.0/8", false, nullptr, nullptr},
        {"10.0.0.0/4294967304", false, nullptr, nullptr},  // would wrap to 8
        {"99999999999.0.0.0/8", false, nullptr, nullptr},
        {"localhost", false, nullptr, nullptr},
        {"::1/128", false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        Network n;
        n.base = 0x12345678;
        // The length is passed separately, so the parser must stop at that count rather than rely
        // on the terminator.
        const bool accepted = parse_network(c.text, std::strlen(c.text), &n);
        EXPECT_EQ(accepted, c.accepted) << "\"" << c.text << "\"";
        // A mismatch in acceptance is already reported above, and a refused text has no base or
        // mask to check.
        if (!accepted || !c.accepted) continue;
        EXPECT_EQ(n.base, ip_of(c.base)) << c.text;
        EXPECT_EQ(n.mask, ip_of(c.mask)) << c.text;
    }
}

// Blanks and tabs may surround an item, but a blank is not a separator. An empty item, whether
// leading, trailing or doubled, refuses the whole list.
TEST(Network_text, ListsAreCommaSeparatedWithBlanksAroundItemsOnly) {
    const struct {
        const char* text;
        size_t count;  // 0: refused
    } cases[] = {
        {"10.0.0.0/8", 1},
        {"10.0.0.0/8,192.168.0.0/16", 2},
        {" 10.0.0.0/8 ,\t127.0.0.1 ", 2},
        {"10.0.0.0/8,", 0},
        {",10.0.0.0/8", 0},
        {"10.0.0.0/8,,127.0.0.1", 0},
        {"10.0.0.0/8 127.0.0.1", 0},
        {"10.0.0.0/8;127.0.0.1", 0},
        {"10.0.0.0/8,bad", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        // The list starts with one dummy entry. A refusal must leave it at size 1, and an
        // acceptance must replace it, giving exactly count entries and not count plus 1.
        Networks parsed{Network{1, 1}};
        const bool accepted = parse_networks(c.text, &parsed);
        EXPECT_EQ(accepted, c.count != 0) << "\"" << c.text << "\"";
        EXPECT_EQ(parsed.size(), c.count != 0 ? c.count : 1u)
            << "\"" << c.text << "\": a refusal leaves the list";
    }
    Networks parsed;
    // Null text is refused rather than read as an empty list.
    EXPECT_FALSE(parse_networks(nullptr, &parsed));
}

TEST(Network_text, MembershipFollowsTheMask) {
    Networks networks;
    ASSERT_TRUE(parse_networks("10.99.1.0/24, 192.168.7.7", &networks));
    const struct {
        const char* ip;
        bool allowed;
    } cases[] = {{"10.99.1.0", true},   {"10.99.1.255", true},  {"10.99.2.1", false}, {"10.99.0.255", false},
                 {"192.168.7.7", true}, {"192.168.7.8", false}, {"127.0.0.1", false}};
    for (const auto& c : cases)
        EXPECT_EQ(networks_allow(networks, ip_of(c.ip)), c.allowed) << c.ip;
    // An empty list restricts nothing.
    EXPECT_TRUE(networks_allow(Networks{}, ip_of("203.0.113.9"))) << "no list: everyone";
}

// A text that fails to parse is reported, but it still yields an empty list, and an empty list
// allows every peer.
std::shared_ptr<const Networks> networks(const char* _text) {
    Networks parsed;
    EXPECT_TRUE(parse_networks(_text, &parsed)) << _text;
    return std::make_shared<const Networks>(parsed);
}

// TearDown removes a stub still registered and clears the process's list, so the next test starts
// with no list.
class Allowed_peers : public Relay_fixture {
protected:
    void TearDown() override {
        if (port != 0) del_server(Address(0, port));
        set_process_networks({});
        Relay_fixture::TearDown();
    }
    // add_server writes the port it took back into addr. That port is kept for the cases and for
    // TearDown.
    Port start(std::shared_ptr<const Networks> _allowed) {
        Address addr(0, 0);
        EXPECT_EQ(add_server(&addr, std::move(_allowed)), QUOR_ERR_NONE_);
        port = addr.port;
        return port;
    }
    Port port = 0;
};

// A proxy on loopback (127.0.0.1) connects to stubs with various lists: refused ones see their
// connection closed without a byte of greeting, and each refusal is counted.
TEST_F(Allowed_peers, ConnectionsFromElsewhereAreClosedBeforeTheGreetingAndCounted) {
    // When a stub has its own list, it replaces the process's list entirely. When it has none, the
    // process's list applies.
    const struct {
        const char* process;  // the process's list ("": none)
        const char* stub;     // the stub's own (null: follows the process's)
        bool accepted;
    } cases[] = {
        {"", nullptr, true},
        {"", "10.0.0.0/8, 192.168.0.0/16", false},
        {"", "10.0.0.0/8, 127.0.0.0/8", true},
        {"10.0.0.0/8", nullptr, false},
        {"127.0.0.1", nullptr, true},
        {"10.0.0.0/8", "127.0.0.1/32", true},  // the stub's own list wins
        {"127.0.0.0/8", "10.0.0.0/8", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("process \"") + c.process + "\", stub " + (c.stub ? c.stub : "(none)"));
        Networks process;
        // An empty process text leaves the list empty, which allows everyone. parse_networks would
        // refuse "".
        if (c.process[0] != '\0') {
            ASSERT_TRUE(parse_networks(c.process, &process));
        }
        set_process_networks(process);
        start(c.stub != nullptr ? networks(c.stub) : nullptr);
        // Reading the counter before connecting makes each case see only its own refusal.
        const size_t before = get_process_drops()[Drop_reason::not_allowed];
        const int fd = raw_connect(port);
        send_all(fd, greeting("guest", local_port_of(fd), port));
        Bytes answer;
        if (c.accepted) {
            EXPECT_TRUE(read_exact(fd, 1024, &answer)) << "no greeting came back";
        } else {
            // A refused connection closes before sending anything, so even a one-byte read fails.
            EXPECT_FALSE(read_exact(fd, 1, &answer)) << "closed without a byte of greeting";
            // The counter may be updated after the close is seen, so the test waits for it.
            EXPECT_TRUE(
                eventually([&] { return get_process_drops()[Drop_reason::not_allowed] == before + 1; }));
        }
        // An accepted connection must not touch the counter.
        EXPECT_EQ(get_process_drops()[Drop_reason::not_allowed], before + (c.accepted ? 0 : 1));
        ::close(fd);
        // Each case removes its stub and zeroes port, so TearDown does not remove it a second
        // time.
        del_server(Address(0, port));
        port = 0;
    }
}

TEST_F(Allowed_peers, DatagramsFromElsewhereAreDroppedAndCounted) {
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "allowed" : "refused");
        start(networks(allowed ? "127.0.0.0/8" : "10.0.0.0/8"));
        // The recorder is cleared so that only this case's datagram is counted.
        Recorder::get().clear();
        // since(before) gives only the drops after this snapshot.
        const Drop_counts before = get_udp_drops(port);
        const int fd = raw_udp(c_loopback, 0, false);
        Bytes datagram = header(uint8_t(EMsg::datagram), 0, 3, 1, 0, 0);
        datagram[0] = 2;  // the version
        ASSERT_EQ(send_raw(fd, c_loopback, port, datagram), 0);
        if (allowed) {
            EXPECT_TRUE(Recorder::get().wait_count(EMsg::datagram, 1));
        } else {
            // Exactly one drop in total, and it must be of the not_allowed kind.
            EXPECT_TRUE(eventually([&] { return get_udp_drops(port).since(before).total() == 1; }));
            EXPECT_EQ(get_udp_drops(port).since(before)[Drop_reason::not_allowed], 1u);
            EXPECT_EQ(Recorder::get().count(), 0u);
        }
        ::close(fd);
        del_server(Address(0, port));
        port = 0;
    }
}

// A port that is no stub's (a proxy's datagram socket) takes everyone whatever the process's
// list says: the list is about whom our stubs serve, not whom our proxies hear.
TEST_F(Allowed_peers, PortsOfNoStubAcceptEveryone) {
    Networks process;
    ASSERT_TRUE(parse_networks("10.0.0.0/8", &process));
    set_process_networks(process);
    start(nullptr);
    EXPECT_FALSE(peer_allowed(port, c_loopback));
    EXPECT_TRUE(peer_allowed(Port(port + 1), c_loopback));
    del_server(Address(0, port));
    EXPECT_TRUE(peer_allowed(port, c_loopback)) << "forgotten with its stub";
    port = 0;
}

// The process's list as initialize reads it, the environment winning over the file. A list that
// cannot be read accepts nobody: a typing error must not open the stubs to every network.
TEST_F(Allowed_peers, TheProcessListComesFromTheEnvironmentAndAMistypedOneAcceptsNobody) {
    // This stub has no list of its own, so it follows whatever list read_process_networks sets.
    start(nullptr);
    const struct {
        const char* text;  // null: unset
        bool loopback;
        bool ten;  // 10.0.0.1
    } cases[] = {
        {nullptr, true, true},        {"", true, true},
        {"127.0.0.0/8", true, false}, {"10.0.0.0/8", false, true},
        {"10.0.0.1/8", false, false}, {"10.0.0.0/8,", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(unset)");
        // The variable is set or unset anew for each case. The file path points where no file is
        // expected, so the outcome rests on the environment alone.
        c.text != nullptr ? ::setenv("QUOR_ALLOW_PEERS", c.text, 1) : ::unsetenv("QUOR_ALLOW_PEERS");
        read_process_networks("/nonexistent/quor.ini");
        EXPECT_EQ(peer_allowed(port, c_loopback), c.loopback);
        EXPECT_EQ(peer_allowed(port, ip_of("10.0.0.1")), c.ten);
    }
    ::unsetenv("QUOR_ALLOW_PEERS");
}

}  // namespace
}  // namespace relay_test
