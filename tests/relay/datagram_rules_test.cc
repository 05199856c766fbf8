// The checks on a received datagram, as bytes alone: what its peeked header must be, what the
// whole read must be, and how the message is addressed when it goes up.
#include <Quor/INet_Relay/datagram_rules.hh>
#include <Quor/INet_Relay/relay_settings.hh>

#include "relay_harness.hh"
#include "support/leak_check.hh"

namespace relay_test {
namespace {

// The fixture comes from the leak-check support.
class Datagram_rules_test : public quor_test::With_memory {};

// These are the sender's address as given to accept_datagram_header. c_local_port is the port that
// prepare_datagram stamps. The taken cases expect them in pkt.src and pkt.dst.port.
constexpr IP c_from_ip = 0x0A0B0C0D;
constexpr Port c_from_port = 4100;
constexpr Port c_local_port = 4200;

// A header block as the backend peeks it into: prepared, then overwritten by the peer's header.
Packet received_header(EMsg _type, uint32_t _size, Port _gate_port) {
    // The order mirrors the backend: prepare first, then overwrite the header with what the peer
    // announced (size, type and gate port). The destination port set by prepare is kept.
    Packet pkt;
    prepare_datagram(&pkt, c_local_port);
    pkt.initialize_header(Pksize(_size), 1, _type, 7, 0);
    pkt.set_client_gate_port(_gate_port);
    return pkt;
}

TEST_F(Datagram_rules_test, PeekedHeaderIsTakenOnlyWhenWholeOfOurVersionAndWithinTheBounds) {
    struct Case {
        const char* what;
        size_t peeked;
        bool wrong_version;
        size_t size;
        bool taken;
    };
    // A peek counts only if it filled the whole header, so one byte short or an empty datagram is
    // refused.
    const size_t header = sizeof(Header);
    // The size bounds are tested at both edges: c_max_udp_payload is taken and one more is
    // refused. Going past max_message_size is refused as a separate rule.
    const Case cases[] = {
        {"no payload", header, false, 0, true},
        {"a payload", header, false, 100, true},
        {"the largest a datagram can carry", header, false, c_max_udp_payload, true},
        {"a header cut short", header - 1, false, 0, false},
        {"an empty datagram", 0, false, 0, false},
        {"another version", header, true, 0, false},
        {"more than a datagram can carry", header, false, c_max_udp_payload + 1, false},
        {"more than any message may hold", header, false, g_relay_settings.max_message_size + 1, false},
    };
    for (const Case& c : cases) {
        Packet pkt = received_header(EMsg::datagram, uint32_t(c.size), 0);
        // Adding one to the version makes it differ from ours while the rest of the header stays
        // valid.
        if (c.wrong_version) pkt.header.ver = Version(pkt.header.ver + 1);
        EXPECT_EQ(accept_datagram_header(&pkt, c.peeked, c_from_ip, c_from_port, Vandrel::vd_clock()),
                  c.taken)
            << c.what;
        // Addresses are checked only on taken headers: src is the sender's, and dst.port is the
        // one from prepare_datagram.
        if (!c.taken) continue;
        EXPECT_EQ(pkt.src.ip, c_from_ip) << c.what;
        EXPECT_EQ(pkt.src.port, c_from_port) << c.what;
        EXPECT_EQ(pkt.dst.port, c_local_port) << c.what;
    }
}

TEST_F(Datagram_rules_test, WholeDatagramGoesUpOnlyWhenCompleteRoutableAndHonestAboutItsSender) {
    struct Case {
        const char* what;
        EMsg type;
        Port gate_port;
        long missing;  // payload bytes the read fell short by (negative: bytes beyond them)
        bool taken;
        Drop_reason reason;
        Port src_port;  // when taken
    };
    const Case cases[] = {
        {"a stub's cast", EMsg::datagram, 0, 0, true, {}, c_from_port},
        {"a stub's multicast information", EMsg::information_udp, 0, 0, true, {}, c_from_port},
        {"naming traffic from a proxy's connection", EMsg::ctrl_datagram, 4321, 0, true, {}, 4321},
        {"shorter than its header says", EMsg::datagram, 0, 1, false, Drop_reason::malformed, 0},
        {"longer than its header says", EMsg::datagram, 0, -3, true, {}, c_from_port},
        {"a stub's cast naming a gate port", EMsg::datagram, 4321, 0, false, Drop_reason::malformed, 0},
        {"a request, which needs a connection", EMsg::call, 4321, 0, false, Drop_reason::unrouted, 0},
        {"an acknowledgement", EMsg::call_return_ack, 0, 0, false, Drop_reason::unrouted, 0},
    };
    // Every header announces 12 payload bytes, and the read length is the header size plus 12
    // minus missing. With missing 1 the read is one byte short and is refused as malformed. With
    // missing -3 it is three bytes longer and still taken.
    const size_t payload = 12;
    for (const Case& c : cases) {
        Packet pkt = received_header(c.type, payload, c.gate_port);
        // Each case passes the header check with a full peek, so accept_datagram alone decides the
        // outcome.
        ASSERT_TRUE(accept_datagram_header(&pkt, sizeof(Header), c_from_ip, c_from_port, Vandrel::vd_clock()))
            << c.what;
        // The reason starts at a value no case expects, so a refusal that leaves the reason
        // untouched fails the check.
        Drop_reason reason = Drop_reason::overtaken;
        EXPECT_EQ(accept_datagram(&pkt, size_t(long(sizeof(Header) + payload) - c.missing), &reason), c.taken)
            << c.what;
        // Taken messages keep the sender's IP. src.port is the sender's port, except for
        // ctrl_datagram, where the header's gate port (4321) becomes src.port.
        if (c.taken) {
            EXPECT_EQ(pkt.src.port, c.src_port) << c.what;
            EXPECT_EQ(pkt.src.ip, c_from_ip) << c.what;
        } else {
            EXPECT_EQ(reason, c.reason) << c.what;
        }
    }
}

}  // namespace
}  // namespace relay_test
