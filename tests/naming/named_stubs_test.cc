// Announcements, learning, ageing, direct requests and snapshots of the name table. Payloads are
// written out byte by byte from the wire layout: head (count, record size, reserved), then
// records of age_clk (8), port (2) and a zero-terminated, zero-padded name.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <Quor36/quor_utility.hh>
#include <Vandrel/vd_inet.hh>

#include "naming_fixture.hh"
#include "support/log_level.hh"

namespace naming_test {
namespace {

using namespace Quor36;

constexpr IP host_a = ip4(10, 0, 0, 7);
constexpr IP host_b = ip4(10, 0, 0, 8);

// One table-driven case: a label for SCOPED_TRACE, the raw payload, and the rows the table must
// hold afterwards, in table order and at the fresh time to live of 8.
struct Peer_case {
    const char* what;
    Bytes payload;
    std::vector<Row> learned;
};

// Port 7000 is 58 1B, 7001 is 59 1B on the wire.
const std::vector<Peer_case>& peer_cases() {
    // Built once on first call. In these cases 0x0E is a 14-byte record (8 age_clk bytes, 2 port
    // bytes, 4 for the name and its zero); 0x0A leaves exactly age_clk and port with nothing for a
    // name; 0x0D leaves 3 name bytes, which 'abc' fills with no zero.
    static const std::vector<Peer_case> cases = {
        {"two records; reserved and age_clk bytes are ignored",
         {0x02, 0x00, 0x0E, 0x00, 0xDE, 0xAD, 0xBE, 0xEF,                                //
          1,    2,    3,    4,    5,    6,    7,    8,    0x58, 0x1B, 'a', 'b', 'c', 0,  //
          9,    9,    9,    9,    9,    9,    9,    9,    0x59, 0x1B, 'x', 0,   0,   0},
         {{"abc", host_a, 7000, 8}, {"x", host_a, 7001, 8}}},
        {"record_size 10 leaves no room for a name",
         {0x01, 0x00, 0x0A, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x58, 0x1B},
         {}},
        {"record_size 0", {0x05, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
        {"a count beyond the payload keeps the records that are there",
         {0x03, 0x00, 0x0E, 0x00, 0, 0, 0, 0,                                //
          0,    0,    0,    0,    0, 0, 0, 0, 0x58, 0x1B, 'a', 'b', 'c', 0,  //
          0,    0,    0,    0,    0, 0, 0, 0, 0x59, 0x1B, 'x', 0,   0,   0},
         {{"abc", host_a, 7000, 8}, {"x", host_a, 7001, 8}}},
        {"a truncated last record is ignored",
         {0x02, 0x00, 0x0E, 0x00, 0, 0, 0, 0,                                //
          0,    0,    0,    0,    0, 0, 0, 0, 0x58, 0x1B, 'a', 'b', 'c', 0,  //
          0,    0,    0,    0,    0, 0, 0, 0, 0x59, 0x1B, 'x'},
         {{"abc", host_a, 7000, 8}}},
        {"a name without its zero inside the record is skipped, the next one is learned",
         {0x02, 0x00, 0x0D, 0x00, 0, 0, 0, 0,                             //
          0,    0,    0,    0,    0, 0, 0, 0, 0x58, 0x1B, 'a', 'b', 'c',  //
          0,    0,    0,    0,    0, 0, 0, 0, 0x59, 0x1B, 'o', 'k', 0},
         {{"ok", host_a, 7001, 8}}},
        {"a head cut short", {0x01, 0x00, 0x0E, 0x00, 0, 0, 0}, {}},
        {"an empty payload", {}, {}},
        {"an empty name and port 0 are not stubs",
         {0x02, 0x00, 0x0E, 0x00, 0, 0, 0, 0,                                //
          0,    0,    0,    0,    0, 0, 0, 0, 0x58, 0x1B, 0,   'a', 'b', 0,  //
          0,    0,    0,    0,    0, 0, 0, 0, 0x00, 0x00, 'p', '0', 0,   0},
         {}},
        {"largest count and record size over a few bytes",
         {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x58, 0x1B, 'a', 0},
         {}},
    };
    return cases;
}

TEST_F(Naming, PeerAnnouncementsAreReadOnlyWithinTheirBounds) {
    for (const Peer_case& c : peer_cases()) {
        SCOPED_TRACE(c.what);
        // Cleared per case so that rows learned from an earlier payload can neither satisfy nor
        // spoil a later expectation; every case comes from host_a.
        processor->named_remote_stubes.clear();
        announce(c.payload, host_a);
        EXPECT_EQ(table(), c.learned);
    }
}

TEST_F(Naming, HeaderSizeBeyondTheReceivedBlockIsNotTrusted) {
    // The header claims five records; only the block's 22 bytes (one record) are read.
    const Bytes payload = {0x05, 0x00, 0x0E, 0x00, 0, 0,    0,    0,   0,   0,   0,
                           0,    0,    0,    0,    0, 0x58, 0x1B, 'a', 'b', 'c', 0};
    // The header's size says 78, the 8-byte head plus five 14-byte records, while the token holds
    // only the 22 bytes of one, so only that first record may be learned.
    deliver(c_mccr_named_stubes, payload, host_a, 8 + 5 * 14);
    EXPECT_EQ(table(), (std::vector<Row>{{"abc", host_a, 7000, 8}}));
}

// A record of name _name and port _port in a record of _record_size bytes.
Bytes record(const std::string& _name, Port _port, size_t _record_size) {
    Bytes r(_record_size, 0);
    r[8] = static_cast<uint8_t>(_port & 0xFF);
    r[9] = static_cast<uint8_t>(_port >> 8);
    std::copy(_name.begin(), _name.end(), r.begin() + 10);
    return r;
}

// Writes the record count and the record size as two little-endian bytes each, then four zero
// reserved bytes, then the records as given, without checking that each is _record_size long. For
// two 16-byte records the head is 02 00 10 00 00 00 00 00.
Bytes announcement(const std::vector<Bytes>& _records, size_t _record_size) {
    Bytes p = {static_cast<uint8_t>(_records.size() & 0xFF),
               static_cast<uint8_t>(_records.size() >> 8),
               static_cast<uint8_t>(_record_size & 0xFF),
               static_cast<uint8_t>(_record_size >> 8),
               0,
               0,
               0,
               0};
    for (const Bytes& r : _records)
        p.insert(p.end(), r.begin(), r.end());
    return p;
}

TEST_F(Naming, FloodsOfNamesAndAddressesStopAtTheTableBounds) {
    std::vector<Bytes> records;
    // More names than the table holds, all from host_a at port 7000; an 18-byte record leaves 8
    // bytes for name and zero, so each name may have up to seven characters.
    for (size_t i = 0; i < remote_name_count_max + 100; ++i)
        records.push_back(record("n" + std::to_string(i), 7000, 18));
    announce(announcement(records, 18), host_a);
    EXPECT_EQ(processor->named_remote_stubes.size(), remote_name_count_max);

    // With the name table still full, a new name is refused however many hosts announce it. host
    // is a uint8_t, so these loops need remote_addresses_per_name_max + 10 to be at most 255.
    for (uint8_t host = 1; host < remote_addresses_per_name_max + 10; ++host) {
        announce(announcement({record("crowded", 7000, 18)}, 18), ip4(10, 1, 0, host));
    }
    EXPECT_EQ(processor->named_remote_stubes.count("crowded"), 0u) << "a new name beyond the bound";

    processor->named_remote_stubes.clear();
    for (uint8_t host = 1; host < remote_addresses_per_name_max + 10; ++host) {
        announce(announcement({record("crowded", 7000, 18)}, 18), ip4(10, 1, 0, host));
    }
    EXPECT_EQ(processor->named_remote_stubes["crowded"].size(), remote_addresses_per_name_max);

    const std::string long_name(stub_name_length_max + 1, 'L');
    // The record holds the 10-byte head, the name and its zero, so the record is well formed and
    // the name is refused only for being one character over stub_name_length_max.
    announce(announcement({record(long_name, 7000, long_name.size() + 11)}, long_name.size() + 11), host_a);
    EXPECT_EQ(processor->named_remote_stubes.count(long_name), 0u);
}

TEST_F(Naming, TwoHostsGiveTwoAddressesThatAgeApart) {
    const Bytes motor = announcement({record("motor", 7000, 16)}, 16);
    announce(motor, host_a);
    // Each entry starts at 8 when learned and loses one per countdown: host_a is at 5 after these
    // three when host_b is first heard at 8; four more leave 1 and 4, and the next takes host_a to
    // zero, which removes it.
    for (int i = 0; i < 3; ++i)
        processor->countdown_remote_stubes_info();
    announce(motor, host_b);
    EXPECT_EQ(table(), (std::vector<Row>{{"motor", host_a, 7000, 5}, {"motor", host_b, 7000, 8}}));

    for (int i = 0; i < 4; ++i)
        processor->countdown_remote_stubes_info();
    EXPECT_EQ(table(), (std::vector<Row>{{"motor", host_a, 7000, 1}, {"motor", host_b, 7000, 4}}));
    processor->countdown_remote_stubes_info();  // the eighth countdown since host_a was heard
    EXPECT_EQ(table(), (std::vector<Row>{{"motor", host_b, 7000, 3}}));

    announce(motor, host_b);  // a refresh restores the full time to live
    // host_b back at 8, seven countdowns leave 1, and the eighth removes the last address and with
    // it the name.
    for (int i = 0; i < 7; ++i)
        processor->countdown_remote_stubes_info();
    EXPECT_EQ(table(), (std::vector<Row>{{"motor", host_b, 7000, 1}}));
    processor->countdown_remote_stubes_info();
    EXPECT_TRUE(processor->named_remote_stubes.empty()) << "a name without addresses is removed";
}

// Two stubs that announce one name at once are reported, once, while both announce; a stub that
// restarts on another port is not a clash.
TEST_F(Naming, TwoLiveStubsUnderOneNameAreReportedOnce) {
    const quor_test::Log_level_scope errors(Log_level::errors);
    const Bytes at_7000 = announcement({record("motor", 7000, 16)}, 16);
    const Bytes at_7001 = announcement({record("motor", 7001, 16)}, 16);
    // One round: the given announcements, then a single countdown, with stdout captured over both,
    // so any clash report made while hearing or ageing comes back as the returned text.
    auto heard = [&](const std::vector<std::pair<const Bytes*, IP>>& _announcements) {
        testing::internal::CaptureStdout();
        for (const auto& [payload, from] : _announcements)
            announce(*payload, from);
        processor->countdown_remote_stubes_info();
        return testing::internal::GetCapturedStdout();
    };
    const std::string line =
        "stub name \"motor\" is announced by two stubs, at 10.0.0.7:7000 and 10.0.0.8:7000";

    // A restart on a new port: the old entry is no longer refreshed when the new one is.
    EXPECT_EQ(heard({{&at_7000, host_a}}), "");
    // host_a now at port 7001 while its 7000 entry is still ageing in the table; only 7001 is
    // refreshed in these rounds, so nothing is printed either time.
    EXPECT_EQ(heard({{&at_7001, host_a}}), "");
    EXPECT_EQ(heard({{&at_7001, host_a}}), "");

    // Two hosts: the first second only learns the second address, the next reports the clash.
    for (int i = 0; i < 8; ++i)
        processor->countdown_remote_stubes_info();
    // Eight countdowns outlast any time to live of 8, so the table is known to be empty before the
    // two-host rounds begin.
    ASSERT_TRUE(processor->named_remote_stubes.empty());
    EXPECT_EQ(heard({{&at_7000, host_a}, {&at_7000, host_b}}), "");
    // The second round is the first in which both addresses were already known and refreshed
    // together; the third prints nothing although both are still live.
    const std::string reported = heard({{&at_7000, host_a}, {&at_7000, host_b}});
    EXPECT_NE(reported.find(line), std::string::npos) << reported;
    EXPECT_EQ(heard({{&at_7000, host_a}, {&at_7000, host_b}}), "") << "reported once";

    // Down to one address, then two again: reported anew.
    for (int i = 0; i < 8; ++i)
        heard({{&at_7000, host_a}});
    // Eight rounds heard only from host_a take host_b's entry from 8 down to 0, while host_a's is
    // refreshed each round.
    EXPECT_EQ(processor->named_remote_stubes["motor"].size(), 1u);
    // This round learns host_b again, and the next reports the clash anew.
    heard({{&at_7000, host_a}, {&at_7000, host_b}});
    EXPECT_NE(heard({{&at_7000, host_a}, {&at_7000, host_b}}).find(line), std::string::npos);
}

// The bytes every announcement in the tests below must carry, given its records.
void expect_announcements(const Bytes& _payload) {
    Vandrel::IP4_if_table interfaces;
    Vandrel::get_ip4_if_table(&interfaces);
    ASSERT_EQ(sent().size(), interfaces.size() + 1);
    for (size_t i = 0; i < sent().size(); ++i) {
        const Sent_datagram& d = sent()[i];
        const IP to = i < interfaces.size() ? interfaces[i].broadcast : ip4(127, 255, 255, 255);
        EXPECT_EQ(d.dst.ip, to);
        EXPECT_EQ(d.dst.port, test_name_port);
        EXPECT_EQ(d.type, EMsg::ctrl_datagram);
        EXPECT_EQ(d.code, c_mccr_named_stubes);
        EXPECT_EQ(d.num, 0);
        EXPECT_EQ(d.error, 0);
        EXPECT_TRUE(d.limit_infinite);
        EXPECT_EQ(d.size, _payload.size());
        EXPECT_EQ(d.payload, _payload);
    }
    sent().clear();
}

TEST_F(Naming, AnnouncementLayoutFollowsTheLongestNameEver) {
    processor->broadcast_local_stubes_info();
    EXPECT_TRUE(sent().empty()) << "nothing to announce without named stubs";

    processor->named_local_stubes = {{"beta", 7001}, {"al", 7000}};
    // The record size follows stub_name_max, not the names present: 10 + 4 + 1 = 15 (0x0F), so
    // 'al' is followed by three zeros; the records come in name order, 'al' before 'beta'.
    processor->stub_name_max = 4;
    processor->broadcast_local_stubes_info();
    expect_announcements({0x02, 0x00, 0x0F, 0x00, 0, 0, 0, 0,                                     //
                          0,    0,    0,    0,    0, 0, 0, 0, 0x58, 0x1B, 'a', 'l', 0,   0,   0,  //
                          0,    0,    0,    0,    0, 0, 0, 0, 0x59, 0x1B, 'b', 'e', 't', 'a', 0});

    // A longer name widens every record; the shorter names are zero-padded to the new size.
    processor->named_local_stubes["gamma5"] = 7002;
    // 10 + 6 + 1 = 17 (0x11): 'gamma5' fills its six bytes and keeps one zero, and the
    // stub_name_max set here is left unchanged by the erase below.
    processor->stub_name_max = 6;
    processor->broadcast_local_stubes_info();
    expect_announcements({0x03, 0x00, 0x11, 0x00, 0, 0, 0, 0,                                               //
                          0,    0,    0,    0,    0, 0, 0, 0, 0x58, 0x1B, 'a', 'l', 0,   0,   0,   0,   0,  //
                          0,    0,    0,    0,    0, 0, 0, 0, 0x59, 0x1B, 'b', 'e', 't', 'a', 0,   0,   0,  //
                          0,    0,    0,    0,    0, 0, 0, 0, 0x5A, 0x1B, 'g', 'a', 'm', 'm', 'a', '5', 0});

    // The record size stays when the long name goes away: the longest name ever counts.
    processor->named_local_stubes.erase("gamma5");
    processor->broadcast_local_stubes_info();
    expect_announcements({0x02, 0x00, 0x11, 0x00, 0, 0, 0, 0,                                           //
                          0,    0,    0,    0,    0, 0, 0, 0, 0x58, 0x1B, 'a', 'l', 0,   0,   0, 0, 0,  //
                          0,    0,    0,    0,    0, 0, 0, 0, 0x59, 0x1B, 'b', 'e', 't', 'a', 0, 0, 0});
}

TEST_F(Naming, RefusedDatagramsAreFreed) {
    // refuse_datagram returns an error without freeing its token, so each send path run below must
    // free the token after a refusal: the broadcast, the request to host_a and the answer to
    // host_a's request.
    g_naming_send = &refuse_datagram;
    processor->named_local_stubes = {{"motor", 7000}};
    processor->stub_name_max = 5;
    processor->broadcast_local_stubes_info();
    processor->request_address_to_remote("motor", host_a);
    deliver(c_mccr_request_named_stubes, {'m', 'o', 't', 'o', 'r', 0}, host_a);
    // The fixture's leak check fails if any refused token was kept.
}

TEST_F(Naming, RequestsAreAnsweredOnlyForLocalNames) {
    processor->named_local_stubes = {{"ab", 7001}, {"motor", 7000}};
    processor->stub_name_max = 5;

    // 'motor' plus its zero is 6 bytes, so the answer's record is 10 + 6 = 16 bytes (0x10) and
    // carries port 7000.
    deliver(c_mccr_request_named_stubes, {'m', 'o', 't', 'o', 'r', 0}, host_a);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].dst.ip, host_a);
    EXPECT_EQ(sent()[0].dst.port, test_name_port);
    EXPECT_EQ(sent()[0].type, EMsg::ctrl_datagram);
    EXPECT_EQ(sent()[0].code, c_mccr_named_stubes);
    EXPECT_EQ(sent()[0].payload,
              (Bytes{0x01, 0x00, 0x10, 0x00, 0, 0, 0, 0,  //
                     0,    0,    0,    0,    0, 0, 0, 0, 0x58, 0x1B, 'm', 'o', 't', 'o', 'r', 0}));

    // The record is as long as the request's payload; what followed the zero is not echoed.
    deliver(c_mccr_request_named_stubes, {'a', 'b', 0, 'x', 'y', 'z'}, host_b);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1].dst.ip, host_b);
    EXPECT_EQ(sent()[1].payload,
              (Bytes{0x01, 0x00, 0x10, 0x00, 0, 0, 0, 0,  //
                     0,    0,    0,    0,    0, 0, 0, 0, 0x59, 0x1B, 'a', 'b', 0, 0, 0, 0}));

    // All come from host_a, and none may produce a datagram, so the count stays at the two answers
    // above.
    const std::vector<Bytes> unanswered = {
        {'w', 'h', 'e', 'e', 'l', 0},  // not a local name
        {'m', 'o', 't', 'o', 'r'},     // no terminating zero
        {0},                           // empty name
        {},                            // no payload
    };
    for (const Bytes& request : unanswered)
        deliver(c_mccr_request_named_stubes, request, host_a);
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(Naming, AskingAHostSendsTheNameWithItsZero) {
    processor->request_address_to_remote("motor", host_b);
    ASSERT_EQ(sent().size(), 1u);
    const Sent_datagram& d = sent()[0];
    EXPECT_EQ(d.dst.ip, host_b);
    EXPECT_EQ(d.dst.port, test_name_port);
    EXPECT_EQ(d.type, EMsg::ctrl_datagram);
    EXPECT_EQ(d.code, c_mccr_request_named_stubes);
    EXPECT_EQ(d.num, 0);
    // Five letters plus the terminating zero.
    EXPECT_EQ(d.size, 6u);
    EXPECT_TRUE(d.limit_infinite);
    EXPECT_EQ(d.payload, (Bytes{'m', 'o', 't', 'o', 'r', 0}));
}

TEST_F(Naming, SnapshotListsNamesThenPortsThenHosts) {
    // host_b gives motor:7001 and arm:7000, host_a motor:7001, host_b motor:6000; one countdown
    // takes these four to 7, and arm from host_a is learned after it at 8.
    announce(announcement({record("motor", 7001, 16), record("arm", 7000, 16)}, 16), host_b);
    announce(announcement({record("motor", 7001, 16)}, 16), host_a);
    announce(announcement({record("motor", 6000, 16)}, 16), host_b);
    processor->countdown_remote_stubes_info();
    announce(announcement({record("arm", 7000, 16)}, 16), host_a);

    Named_addresses snapshot;
    snapshot.capture();
    // motor has three addresses and arm two.
    ASSERT_EQ(snapshot.size(), 5u);
    const std::vector<Row> expected = {{"arm", host_a, 7000, 8},
                                       {"arm", host_b, 7000, 7},
                                       {"motor", host_b, 6000, 7},
                                       {"motor", host_a, 7001, 7},
                                       {"motor", host_b, 7001, 7}};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((Row{snapshot.name(i), snapshot.addr(i).ip, snapshot.addr(i).port, snapshot.ttl(i)}),
                  expected[i]);
        // The snapshot's addresses carry no id.
        EXPECT_EQ(snapshot.addr(i).id, nullptr);
    }
    // Index 5 is one past the end, and each accessor throws std::out_of_range for it.
    EXPECT_THROW(snapshot.name(5), std::out_of_range);
    EXPECT_THROW(snapshot.addr(5), std::out_of_range);
    EXPECT_THROW(snapshot.ttl(5), std::out_of_range);

    processor.reset();  // no library: the snapshot empties instead of reading freed state
    snapshot.capture();
    EXPECT_EQ(snapshot.size(), 0u);
}

}  // namespace
}  // namespace naming_test
