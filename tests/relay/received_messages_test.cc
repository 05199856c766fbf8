// What the receive side does with a header it has read and whether a complete message goes up,
// for both sides, as bytes alone.
#include <Quor/INet_Relay/received_messages.hh>
#include <Quor/INet_Relay/relay_settings.hh>

#include "relay_harness.hh"
#include "support/leak_check.hh"

namespace relay_test {
namespace {

// The fixture derives from quor_test::With_memory, not Relay_fixture, so no relay is started; the
// cases call judge_header and may_hand_up directly on packets built here.
class Received_messages_test : public quor_test::With_memory {};

// Names for the bool that the functions under test take first, true for the stub side and false
// for the proxy side, so each table row reads by side.
constexpr bool c_stub_side = true;
constexpr bool c_proxy_side = false;

// A header as if just read: the payload size is _size, the message number 1 and the control code
// 7; no payload bytes exist, since judging looks at the header only.
Packet header_of(EMsg _type, size_t _size, Port _gate_port) {
    Packet pkt;
    pkt.initialize_packet(c_loopback, Vandrel::zclk, 1.0);
    pkt.initialize_header(Pksize(_size), 1, _type, 7, 0);
    pkt.set_client_gate_port(_gate_port);
    return pkt;
}

TEST_F(Received_messages_test, HeaderDecidesWhatFollowsAndWhetherItIsAcknowledgedAtOnce) {
    struct Case {
        const char* what;
        bool server;
        EMsg type;
        size_t size;
        After_header next;
        bool ack_now;
    };
    // One byte past max_message_size, so over - 1 is the largest payload still read and over the
    // smallest given up on; with a limit of 4096, a size of 4096 is read and 4097 gives up.
    const size_t over = g_relay_settings.max_message_size + 1;
    // ack_now holds only for a call_return on the proxy side and a callback_return on the stub
    // side, with or without a payload; each acknowledgement type is awaited on one side and stray
    // on the other.
    const Case cases[] = {
        {"a request with a payload", c_stub_side, EMsg::call, 5, After_header::read_payload, false},
        {"a request without one", c_stub_side, EMsg::call, 0, After_header::hand_up, false},
        {"a return with a payload", c_proxy_side, EMsg::call_return, 5, After_header::read_payload, true},
        {"a return without one", c_proxy_side, EMsg::call_return, 0, After_header::hand_up, true},
        {"a callback's return", c_stub_side, EMsg::callback_return, 0, After_header::hand_up, true},
        {"the largest payload allowed", c_stub_side, EMsg::call, over - 1, After_header::read_payload, false},
        {"a payload over the limit", c_proxy_side, EMsg::call_return, over, After_header::give_up, false},
        {"a heartbeat", c_proxy_side, EMsg::null, 0, After_header::heartbeat, false},
        {"an awaited acknowledgement", c_stub_side, EMsg::call_return_ack, 0, After_header::acknowledged,
         false},
        {"an awaited acknowledgement", c_proxy_side, EMsg::callback_return_ack, 0, After_header::acknowledged,
         false},
        {"an acknowledgement the stub never waits for", c_stub_side, EMsg::callback_return_ack, 0,
         After_header::stray_ack, false},
        {"an acknowledgement the proxy never waits for", c_proxy_side, EMsg::call_return_ack, 0,
         After_header::stray_ack, false},
    };
    for (const Case& c : cases) {
        Packet pkt = header_of(c.type, c.size, 0);
        const Header_verdict v = judge_header(c.server, &pkt, Vandrel::vd_clock());
        // Cast to int so that gtest can print the values on failure; the side is added because the
        // label an awaited acknowledgement appears in two rows.
        EXPECT_EQ(int(v.next), int(c.next)) << c.what << (c.server ? " (stub side)" : " (proxy side)");
        EXPECT_EQ(v.ack_now, c.ack_now) << c.what << (c.server ? " (stub side)" : " (proxy side)");
    }
}

TEST_F(Received_messages_test, OnlyWhatThisSideRoutesGoesUpAndEveryRefusalIsCounted) {
    struct Case {
        const char* what;
        bool server;
        EMsg type;
        Port gate_port;
        bool up;
        Drop_reason reason;
    };
    // On the stub side a request goes up only with a nonzero gate port naming its proxy
    // connection, and on the proxy side a return only with gate port 0; the wrong port is
    // malformed, the wrong type for the side unrouted.
    const Case cases[] = {
        {"a proxy's request naming its connection", c_stub_side, EMsg::call, 4321, true, {}},
        {"a stub's return", c_proxy_side, EMsg::call_return, 0, true, {}},
        {"a proxy's request without its connection", c_stub_side, EMsg::call, 0, false,
         Drop_reason::malformed},
        {"a stub's return naming a gate port", c_proxy_side, EMsg::call_return, 4321, false,
         Drop_reason::malformed},
        {"a request sent to the proxy", c_proxy_side, EMsg::call, 0, false, Drop_reason::unrouted},
        {"a return sent to the stub", c_stub_side, EMsg::call_return, 4321, false, Drop_reason::unrouted},
    };
    for (const Case& c : cases) {
        // A fresh Drop_counters for each row, so counted holds only this row's refusal.
        Drop_counters drops;
        const Drop_counts before = get_process_drops();
        EXPECT_EQ(may_hand_up(c.server, header_of(c.type, 0, c.gate_port), &drops), c.up) << c.what;
        const Drop_counts counted = drops.snapshot();
        EXPECT_EQ(counted.total(), c.up ? 0u : 1u) << c.what;
        // The process-wide counts must rise by exactly as much as the local ones, so every local
        // refusal is also counted for the process.
        EXPECT_EQ(get_process_drops().since(before).total(), counted.total()) << c.what;
        if (!c.up) {
            EXPECT_EQ(counted[c.reason], 1u) << c.what;
        }
    }
}

}  // namespace
}  // namespace relay_test
