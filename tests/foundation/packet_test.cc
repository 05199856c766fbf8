// Packet_time, the wire Header and its three switch tables, the ack table, Packet
// operations and the Tcp_header greeting. Every expected value is written by hand from the
// protocol's tables, never computed by the code under test.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <Quor/struct/emsg.hh>
#include <Quor/struct/header.hh>
#include <Quor/struct/packet.hh>
#include <Quor/struct/packet_time.hh>
#include <Quor/struct/tcp_header.hh>
#include <Quor36/quor_error.hh>

namespace {

using namespace Quor36;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ============================================================================================
// Packet_time
// ============================================================================================

uint16_t bits_of(const Packet_time& _t) {
    // Reads the two bytes of a Packet_time as one 16-bit value, so tests compare the exact wire
    // pattern rather than the fields one by one.
    uint16_t v;
    std::memcpy(&v, &_t, sizeof v);
    return v;
}

// Builds a Packet_time straight from a bit pattern without going through the encoding constructor,
// so tests can reach every pattern, including mantissas below 512 that set_time never produces.
Packet_time from_bits(uint16_t _v) {
    Packet_time t;
    std::memcpy(static_cast<void*>(&t), &_v, sizeof t);
    return t;
}

// Packs man above the six exp bits; for example from_fields(32, 512) is (512 << 6) | 32 = 0x8020,
// the one-second pattern. Nothing masks the arguments, so callers keep exp below 64 and man below
// 1024.
Packet_time from_fields(unsigned _exp, unsigned _man) {
    return from_bits(static_cast<uint16_t>((_man << 6) | _exp));
}

// Decoded value of the all-ones pattern, exp 63 and man 1023, which is 4290772992 seconds.
const double infinite_seconds = 1023.0 / 1024.0 * 4294967296.0;  // 1023/1024 * 2^32
// Decoded value of exp 62, man 1023, the largest pattern that is not the infinite one.
const double largest_finite = 1023.0 / 1024.0 * 2147483648.0;    // 1023/1024 * 2^31

// The time is copied byte for byte into the wire header, so it must occupy exactly two bytes.
TEST(PacketTimeTest, IsTwoBytes) {
    EXPECT_EQ(sizeof(Packet_time), 2u);
}

// A default Packet_time has all bits zero, and that pattern is the zero time, which decodes to
// 0.0.
TEST(PacketTimeTest, DefaultIsZeroTime) {
    Packet_time t;
    EXPECT_TRUE(t.is_zerotime());
    EXPECT_FALSE(t.is_infinite());
    EXPECT_EQ(bits_of(t), 0u);
    EXPECT_EQ(t.get_time(), 0.0);
}

TEST(PacketTimeTest, FieldLayoutInTheSixteenBits) {
    // exp is bits 0-5 and man bits 6-15 of the little-endian 16-bit value.
    Packet_time t;
    // The two values mix set and clear bits, so a field that is shifted or swapped changes the
    // bytes. Here byte 0 is ((0x3C5 & 3) << 6) | 0x2A = 0x6A and byte 1 is 0x3C5 >> 2 = 0xF1.
    t.exp = 0x2A;
    t.man = 0x3C5;
    const uint16_t v = bits_of(t);
    EXPECT_EQ(v & 0x3F, 0x2A);
    EXPECT_EQ(v >> 6, 0x3C5);
    uint8_t bytes[2];
    std::memcpy(bytes, &t, 2);
    EXPECT_EQ(bytes[0] & 0x3F, 0x2A);       // exp in the low six bits of byte 0
    EXPECT_EQ(bytes[0] >> 6, 0x3C5 & 0x3);  // the two low bits of man on top of byte 0
    EXPECT_EQ(bytes[1], 0x3C5 >> 2);        // byte 1 holds the top eight bits of man

    // Each of these patterns has one field all ones and the other all zeros, which shows that each
    // field is read only from its own bits.
    Packet_time r = from_bits(0xFFC0);
    EXPECT_EQ(r.exp, 0);
    EXPECT_EQ(r.man, 1023);
    r = from_bits(0x003F);
    EXPECT_EQ(r.exp, 63);
    EXPECT_EQ(r.man, 0);
}

// One encoding case. It gives the input seconds, whether the result must be the zero or the
// infinite pattern, the expected fields and the exact decoded value.
struct Time_row {
    double seconds;
    bool zero;
    bool infinite;
    unsigned exp;  // checked when neither zero nor infinite
    unsigned man;
    double decoded;
};

TEST(PacketTimeTest, EncodingTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The values follow seconds = man/1024 * 2^(exp-31), with man kept in 512..1023 and truncated.
    // For 0.3 the power of two is 0.5, so exp is 30 and man is floor(0.3*2048) = floor(614.4) =
    // 614, which decodes to 0.2998046875. Negative, NaN and too-small inputs give zero time.
    // Anything from 2^31 up saturates to the infinite pattern.
    const Time_row rows[] = {
        {0.0, true, false, 0, 0, 0.0},
        {-0.0, true, false, 0, 0, 0.0},
        {-1.0, true, false, 0, 0, 0.0},
        {-inf, true, false, 0, 0, 0.0},
        {nan, true, false, 0, 0, 0.0},
        {1e-10, true, false, 0, 0, 0.0},  // exponent below range
        {0.3, false, false, 30, 614, 0.2998046875},
        {1.0, false, false, 32, 512, 1.0},
        {0.5, false, false, 31, 512, 0.5},
        {2.0, false, false, 33, 512, 2.0},
        {3.0, false, false, 33, 768, 3.0},
        {1.999, false, false, 32, 1023, 1023.0 / 512.0},  // truncated, not rounded up to 2
        {0.1, false, false, 28, 819, 819.0 / 1024.0 / 8.0},
        {std::ldexp(1.0, -32), false, false, 0, 512, std::ldexp(1.0, -32)},  // smallest non-zero
        {std::ldexp(1.0, -33), true, false, 0, 0, 0.0},                      // just below range
        {largest_finite, false, false, 62, 1023, largest_finite},
        {2147483648.0, false, true, 63, 1023, infinite_seconds},  // 2^31: exponent 63
        {4294967295.0, false, true, 63, 1023, infinite_seconds},
        {1e300, false, true, 63, 1023, infinite_seconds},
        {inf, false, true, 63, 1023, infinite_seconds},
    };
    for (const Time_row& row : rows) {
        SCOPED_TRACE(testing::Message() << "seconds=" << row.seconds);
        // Encodes through the constructor. The same row is then encoded again through set_time,
        // and the two results are compared.
        const Packet_time t(row.seconds);
        EXPECT_EQ(t.is_zerotime(), row.zero);
        EXPECT_EQ(t.is_infinite(), row.infinite);
        // For zero rows the fields are not checked one by one; the whole 16-bit value must be
        // zero.
        if (row.zero) {
            EXPECT_EQ(bits_of(t), 0u) << "zero time is all bits zero";
        } else {
            EXPECT_EQ(t.exp, row.exp);
            EXPECT_EQ(t.man, row.man);
        }
        EXPECT_EQ(t.get_time(), row.decoded);
        // The conversion to double must agree with get_time for every row.
        EXPECT_EQ(static_cast<double>(t), row.decoded);

        // s starts from 12.0, so set_time leaves different stale bits if it fails to overwrite
        // both fields.
        Packet_time s(12.0);
        s.set_time(row.seconds);  // set_time on a used value gives the same bits
        EXPECT_EQ(bits_of(s), bits_of(t));
    }
}

// 1.0 is exp 32, man 512, which gives the value 0x8020. Stored little-endian, that is byte 0x20
// first and then 0x80.
TEST(PacketTimeTest, OneSecondBytes) {
    const Packet_time t(1.0);
    uint8_t bytes[2];
    std::memcpy(bytes, &t, 2);
    EXPECT_EQ(bytes[0], 0x20);
    EXPECT_EQ(bytes[1], 0x80);
    EXPECT_EQ(t.get_time(), 1.0);
}

TEST(PacketTimeTest, InfiniteDecodesToTheDocumentedValue) {
    // Both spellings of the all-ones pattern must decode to 1023/1024 * 2^32 = 4290772992.
    EXPECT_EQ(from_fields(63, 1023).get_time(), infinite_seconds);
    EXPECT_EQ(from_bits(0xFFFF).get_time(), 4290772992.0);
}

TEST(PacketTimeTest, DecodingFormulaForEveryPattern) {
    // Walks all 65536 patterns, including non-normalised ones and man 0, against the decoding
    // formula. ASSERT stops at the first mismatch instead of reporting thousands of failures.
    for (uint32_t v = 0; v <= 0xFFFF; ++v) {
        const Packet_time t = from_bits(static_cast<uint16_t>(v));
        const unsigned exp = v & 0x3F;
        const unsigned man = v >> 6;
        // Worked case: pattern 0x8020 gives man 512 and exp 32, so 512/1024 * 2^1 = 1.0.
        const double expected = man / 1024.0 * std::pow(2.0, static_cast<int>(exp) - 31);
        ASSERT_EQ(t.get_time(), expected) << "pattern " << v;
    }
}

TEST(PacketTimeTest, ZeroAndInfiniteOnlyForTheirPatterns) {
    for (uint32_t v = 0; v <= 0xFFFF; ++v) {
        const Packet_time t = from_bits(static_cast<uint16_t>(v));
        // Only pattern 0 counts as zero time. A pattern such as exp 1 with man 0 decodes to 0.0
        // seconds but is still not zero time.
        ASSERT_EQ(t.is_zerotime(), v == 0) << "pattern " << v;
        // Only exp 63 together with man 1023 counts as infinite. Either field one below that is an
        // ordinary finite time.
        ASSERT_EQ(t.is_infinite(), (v & 0x3F) == 63 && (v >> 6) == 1023) << "pattern " << v;
    }
    EXPECT_TRUE(from_bits(0xFFFF).is_infinite());
    EXPECT_FALSE(from_fields(63, 1022).is_infinite());
    EXPECT_FALSE(from_fields(62, 1023).is_infinite());
    EXPECT_FALSE(from_fields(0, 1).is_zerotime());
    EXPECT_FALSE(from_fields(1, 0).is_zerotime());
}

TEST(PacketTimeTest, EveryNormalisedFinitePatternRoundTrips) {
    // exp 0..62 with man 512..1023 is exactly what set_time produces; re-encoding its value
    // must give the same bits back.
    for (unsigned exp = 0; exp <= 62; ++exp) {
        // 63 exponents times 512 mantissas is 32256 patterns, all checked.
        for (unsigned man = 512; man <= 1023; ++man) {
            const Packet_time t = from_fields(exp, man);
            // Decode and then re-encode. An exact value must land on the same exponent and
            // mantissa, so an off-by-one in the exponent choice or in truncation shows here.
            const Packet_time r(t.get_time());
            ASSERT_EQ(bits_of(r), bits_of(t)) << "exp " << exp << " man " << man;
        }
    }
}

TEST(PacketTimeTest, TruncationNeverRoundsUp) {
    // A geometric sweep over the whole finite range plus values just below representable ones.
    std::vector<double> values;
    // Multiplying by 1.0137 from 2^-32 up to the largest finite value gives roughly 3200 samples
    // spread evenly on a log scale.
    for (double t = std::ldexp(1.0, -32); t < largest_finite; t *= 1.0137)
        values.push_back(t);
    // Exponents 0, 7, ..., 56 with mantissas 513, 530, ..., 1006 give 270 representable times.
    // Each is stepped one double toward zero, which is where an encoder that rounds would jump up
    // to the next pattern.
    for (unsigned exp = 0; exp <= 62; exp += 7)
        for (unsigned man = 513; man <= 1023; man += 17)
            values.push_back(std::nextafter(from_fields(exp, man).get_time(), 0.0));
    for (double t : values) {
        const Packet_time p(t);
        ASSERT_FALSE(p.is_zerotime()) << t;
        ASSERT_FALSE(p.is_infinite()) << t;
        const double d = p.get_time();
        ASSERT_LE(d, t) << "rounded up: " << t;
        // Once man is at least 512, truncation drops less than one mantissa unit, and one unit is
        // at most 1/512 of the value, so the decoded time stays strictly above t*(1 - 1/512).
        ASSERT_GT(d, t * (1.0 - 1.0 / 512.0)) << "lost more than the mantissa's precision: " << t;
        // Every non-zero finite encoding must be normalised.
        ASSERT_GE(p.man, 512u) << t;
    }
}

// ============================================================================================
// EMsg values and constants
// ============================================================================================

TEST(EMsgTest, ValuesOfTheDocument) {
    // Pairs each enumerator with the wire byte it must have.
    struct Row {
        EMsg type;
        int value;
    };
    const Row rows[] = {
        {EMsg::null, 0},
        {EMsg::ctrl, 1},
        {EMsg::ctrl_ret, 2},
        {EMsg::ctrl_datagram, 3},
        {EMsg::datagram, 6},
        {EMsg::max, 255},
        {EMsg::callback, 16},
        {EMsg::callback_return, 17},
        {EMsg::callback_error_return, 18},
        {EMsg::callback_cancel, 19},
        {EMsg::callback_return_ack, 20},
        {EMsg::delegate_callback, 24},
        {EMsg::delegate_callback_return, 25},
        {EMsg::delegate_callback_error_return, 26},
        {EMsg::delegate_callback_cancel, 27},
        {EMsg::delegate_callback_return_ack, 28},
        {EMsg::signalback, 21},
        {EMsg::signalback_return, 22},
        {EMsg::signalback_error_return, 23},
        {EMsg::signalback_cancel, 29},
        {EMsg::signalback_return_ack, 30},
        {EMsg::delegate_signalback, 31},
        {EMsg::delegate_signalback_return, 37},
        {EMsg::delegate_signalback_error_return, 38},
        {EMsg::delegate_signalback_cancel, 39},
        {EMsg::delegate_signalback_return_ack, 45},
        {EMsg::signal, 32},
        {EMsg::signal_return, 33},
        {EMsg::signal_error_return, 34},
        {EMsg::signal_cancel, 35},
        {EMsg::signal_return_ack, 36},
        {EMsg::delegate_signal, 40},
        {EMsg::delegate_signal_return, 41},
        {EMsg::delegate_signal_error_return, 42},
        {EMsg::delegate_signal_cancel, 43},
        {EMsg::delegate_signal_return_ack, 44},
        {EMsg::call, 48},
        {EMsg::call_return, 49},
        {EMsg::call_error_return, 50},
        {EMsg::call_cancel, 51},
        {EMsg::call_return_ack, 52},
        {EMsg::delegate_call, 56},
        {EMsg::delegate_call_return, 57},
        {EMsg::delegate_call_error_return, 58},
        {EMsg::delegate_call_cancel, 59},
        {EMsg::delegate_call_return_ack, 60},
        {EMsg::event_connect, 64},
        {EMsg::event_confirm, 65},
        {EMsg::event_reject, 66},
        {EMsg::event_shutdown, 67},
        {EMsg::event_disconnect, 68},
        {EMsg::event, 69},
        {EMsg::delegate_event_connect, 72},
        {EMsg::delegate_event_confirm, 73},
        {EMsg::delegate_event_reject, 74},
        {EMsg::delegate_event_shutdown, 75},
        {EMsg::delegate_event_disconnect, 76},
        {EMsg::command_connect, 80},
        {EMsg::command_confirm, 81},
        {EMsg::command_reject, 82},
        {EMsg::command_shutdown, 83},
        {EMsg::command_disconnect, 84},
        {EMsg::command_tcp, 85},
        {EMsg::command_udp, 86},
        {EMsg::delegate_command_connect, 88},
        {EMsg::delegate_command_confirm, 89},
        {EMsg::delegate_command_reject, 90},
        {EMsg::delegate_command_shutdown, 91},
        {EMsg::delegate_command_disconnect, 92},
        {EMsg::information_tcp_connect, 96},
        {EMsg::information_tcp_confirm, 97},
        {EMsg::information_tcp_reject, 98},
        {EMsg::information_tcp_shutdown, 100},
        {EMsg::information_tcp_disconnect, 99},
        {EMsg::information_tcp, 101},
        {EMsg::delegate_information_tcp_connect, 104},
        {EMsg::delegate_information_tcp_confirm, 105},
        {EMsg::delegate_information_tcp_reject, 106},
        {EMsg::delegate_information_tcp_shutdown, 108},
        {EMsg::delegate_information_tcp_disconnect, 107},
        {EMsg::information_udp_connect, 112},
        {EMsg::information_udp_confirm, 113},
        {EMsg::information_udp_reject, 114},
        {EMsg::information_udp_shutdown, 116},
        {EMsg::information_udp_disconnect, 115},
        {EMsg::information_udp, 118},
        {EMsg::delegate_information_udp_connect, 120},
        {EMsg::delegate_information_udp_confirm, 121},
        {EMsg::delegate_information_udp_reject, 122},
        {EMsg::delegate_information_udp_shutdown, 124},
        {EMsg::delegate_information_udp_disconnect, 123},
    };
    // Each enumerator is checked against its hand-written value. Note that the shutdown and
    // disconnect values of the information families are listed out of numeric order.
    for (const Row& row : rows)
        EXPECT_EQ(static_cast<int>(row.type), row.value);
    // The type fills a single byte of the header, so EMsg must be one byte wide.
    EXPECT_EQ(sizeof(EMsg), 1u);
}

TEST(EMsgTest, ControlVersionAndPriorityConstants) {
    EXPECT_EQ(c_mc_null, 0);
    EXPECT_EQ(c_mccr_named_stubes, 1);
    EXPECT_EQ(c_mccr_request_named_stubes, 2);
    // These four codes are the ones the Packet setters write into header.code in
    // TypeAndCodeSetters.
    EXPECT_EQ(c_mccr_tcp_connected_from_client, 0x8005);
    EXPECT_EQ(c_mccr_tcp_disconnected_from_client, 0x8006);
    EXPECT_EQ(c_mccr_tcp_connected_to_server, 0x8007);
    EXPECT_EQ(c_mccr_tcp_disconnected_from_server, 0x8008);
    EXPECT_EQ(c_version_test, 0);
    EXPECT_EQ(c_version_1, 1);
    EXPECT_EQ(c_version_2, 2);
    // Header::init writes c_version, and is_right_version accepts only this value.
    EXPECT_EQ(c_version, 2);
    EXPECT_EQ(c_priority_0, 0);
}

// ============================================================================================
// Header bytes
// ============================================================================================

std::vector<uint8_t> bytes_of(const Header& _h) {
    // Copies the header's raw 20 bytes so comparisons cover bitfield packing and byte order.
    // Headers are built with {} so every byte starts at zero.
    std::vector<uint8_t> out(sizeof(Header));
    std::memcpy(out.data(), &_h, sizeof(Header));
    return out;
}

TEST(HeaderTest, TwentyKnownBytes) {
    Header h{};
    // init takes its arguments as (size, num, type, code, error), as the expected bytes below
    // show.
    h.init(0x11223344u, 0xBEEF, EMsg::call, 0x1234, QUOR_ERR_BUSY_);
    h.gport = 0xA1B2;
    h.limit = Packet_time(1.0);    // exp 32, man 512: 0x20 0x80
    h.elapsed = Packet_time(0.3);  // exp 30, man 614: (614 << 6) | 30 = 0x999E
    // Field order on the wire: the ver/prt byte, type, gport, limit, elapsed, code, num, error and
    // size. Each multi-byte field is little-endian.
    const std::vector<uint8_t> expected = {
        0x02,                    // ver 2 in bits 0-2, prt 0 in bits 3-7
        0x30,                    // type call (48)
        0xB2, 0xA1,              // gport
        0x20, 0x80,              // limit
        0x9E, 0x99,              // elapsed
        0x34, 0x12,              // code
        0xEF, 0xBE,              // num
        0x06, 0x00, 0x00, 0x80,  // error 0x80000006
        0x44, 0x33, 0x22, 0x11,  // size
    };
    // Stops here if the size is wrong, because the byte comparison would then only give a
    // misleading diff.
    ASSERT_EQ(sizeof(Header), 20u);
    EXPECT_EQ(bytes_of(h), expected);
}

TEST(HeaderTest, VersionAndPriorityBits) {
    // ver uses the low three bits and prt the high five. Setting each at its extreme shows that
    // neither spills into the other.
    Header h{};
    h.ver = 5;
    h.prt = 0x13;
    // 0x13 << 3 is 0x98, and or-ing in 5 gives 0x9D.
    EXPECT_EQ(bytes_of(h)[0], (0x13 << 3) | 5);  // 0x9D
    h.ver = 7;
    h.prt = 0;
    EXPECT_EQ(bytes_of(h)[0], 0x07);
    h.ver = 0;
    h.prt = 0x1F;
    EXPECT_EQ(bytes_of(h)[0], 0xF8);
}

TEST(HeaderTest, InitLeavesGateportAndTimesAlone) {
    // These fields are set to non-default values before init, to show which ones init overwrites.
    Header h{};
    h.gport = 777;
    h.limit = Packet_time(3.0);
    h.elapsed = Packet_time(0.5);
    h.ver = 7;
    h.prt = 31;
    h.init(8, 9, EMsg::signal, 10, QUOR_ERR_SHUTDOWN_);
    // init resets ver to 2 and prt to 0. It never writes gport, limit or elapsed, so callers have
    // to set those themselves.
    EXPECT_EQ(h.ver, 2);
    EXPECT_EQ(h.prt, 0);
    EXPECT_EQ(h.type, EMsg::signal);
    EXPECT_EQ(h.code, 10);
    EXPECT_EQ(h.num, 9);
    EXPECT_EQ(h.error, QUOR_ERR_SHUTDOWN_);
    EXPECT_EQ(h.size, 8u);
    EXPECT_EQ(h.gport, 777);
    EXPECT_EQ(h.limit.get_time(), 3.0);
    EXPECT_EQ(h.elapsed.get_time(), 0.5);
}

// ============================================================================================
// Switch tables, written out by hand from the protocol tables (not generated from our code)
// ============================================================================================

struct Return_row {
    // keeps_payload tells whether the return keeps header.size. It is false only for the
    // signalback and signal request families (21, 31, 32, 40).
    int from;
    int to;
    bool keeps_payload;
};

// 16 request types, each paired with the return type it becomes when answered.
const Return_row backward_return_rows[] = {
    {16, 17, true}, {24, 25, true},   {21, 22, false},  {31, 37, false},  {32, 33, false}, {40, 41, false},
    {48, 49, true}, {56, 57, true},   {64, 65, true},   {72, 73, true},   {80, 81, true},  {88, 89, true},
    {96, 97, true}, {104, 105, true}, {112, 113, true}, {120, 121, true},
};

struct Error_switch_row {
    int from;
    int to;
    // When false, the row is a request that becomes its error return and keeps its limit.
    bool infinite_limit;  // backward only: the answers become cancels with an infinite limit
};

// 32 rows. A request becomes its error return, for example call 48 becomes 50. A return becomes a
// cancel, for example 49 becomes 51, and that cancel gets an infinite limit.
const Error_switch_row backward_error_rows[] = {
    {16, 18, false},   {17, 19, true},    {24, 26, false},  {25, 27, true},    {21, 23, false},
    {22, 29, true},    {31, 38, false},   {37, 39, true},   {32, 34, false},   {33, 35, true},
    {40, 42, false},   {41, 43, true},    {48, 50, false},  {49, 51, true},    {56, 58, false},
    {57, 59, true},    {64, 66, false},   {65, 67, true},   {72, 74, false},   {73, 75, true},
    {80, 82, false},   {81, 83, true},    {88, 90, false},  {89, 91, true},    {96, 98, false},
    {97, 100, true},   {104, 106, false}, {105, 108, true}, {112, 114, false}, {113, 116, true},
    {120, 122, false}, {121, 124, true},
};

struct Pair_row {
    int from;
    int to;
};

// The direction is the reverse of the backward table: a request becomes its cancel (call 48
// becomes 51) and a return becomes its error return (49 becomes 50). Every row leaves the limit as
// it is.
const Pair_row forward_error_rows[] = {
    {16, 19},  {17, 18}, {24, 27},   {25, 26},   {21, 29},   {22, 23},   {31, 39},   {37, 38},
    {32, 35},  {33, 34}, {40, 43},   {41, 42},   {48, 51},   {49, 50},   {56, 59},   {57, 58},
    {64, 67},  {65, 66}, {72, 75},   {73, 74},   {80, 83},   {81, 82},   {88, 91},   {89, 90},
    {96, 100}, {97, 98}, {104, 108}, {105, 106}, {112, 116}, {113, 114}, {120, 124}, {121, 122},
};

// Only the returns of the callback, signalback, signal and call families and their delegate forms
// have an ack type. Event, command and information types have none.
const Pair_row ack_rows[] = {
    {17, 20}, {25, 28}, {22, 30}, {37, 45}, {33, 36}, {41, 44}, {49, 52}, {57, 60},
};

// A header with recognisable values in every field.
Header sample_header(int _type) {
    // Size 8 makes a dropped payload visible. Limit 1.0 and elapsed 0.3 have different bit
    // patterns, so a field written in the wrong place shows.
    Header h{};
    h.init(8, 0x4321, static_cast<EMsg>(_type), 0x0777, QUOR_ERR_NONE_);
    h.gport = 0x5151;
    h.limit = Packet_time(1.0);
    h.elapsed = Packet_time(0.3);
    return h;
}

// Everything but type, error, size and limit.
void expect_same_untouched_fields(const Header& _a, const Header& _b) {
    // These are the fields that no switch is allowed to change. elapsed is compared by its bits,
    // not by its decoded value.
    EXPECT_EQ(_a.ver, _b.ver);
    EXPECT_EQ(_a.prt, _b.prt);
    EXPECT_EQ(_a.gport, _b.gport);
    EXPECT_EQ(bits_of(_a.elapsed), bits_of(_b.elapsed));
    EXPECT_EQ(_a.code, _b.code);
    EXPECT_EQ(_a.num, _b.num);
}

TEST(SwitchTest, TableSizes) {
    // The sweep test's counts are 256 minus these sizes, so a dropped row would otherwise go
    // unnoticed.
    EXPECT_EQ(std::size(backward_return_rows), 16u);
    EXPECT_EQ(std::size(backward_error_rows), 32u);
    EXPECT_EQ(std::size(forward_error_rows), 32u);
    EXPECT_EQ(std::size(ack_rows), 8u);
}

TEST(SwitchTest, BackwardReturnRows) {
    for (const Return_row& row : backward_return_rows) {
        SCOPED_TRACE(testing::Message() << "from " << row.from);
        Header h = sample_header(row.from);
        // Kept as a copy so the fields after the switch can be compared with those before it.
        const Header before = h;
        EXPECT_TRUE(h.backward_return_switch());
        EXPECT_EQ(static_cast<int>(h.type), row.to);
        // The 8 from sample_header survives only where the row keeps the payload. Otherwise size
        // is zero.
        EXPECT_EQ(h.size, row.keeps_payload ? 8u : 0u);
        // A return switch leaves error at none and keeps the limit.
        EXPECT_EQ(h.error, QUOR_ERR_NONE_);
        EXPECT_EQ(bits_of(h.limit), bits_of(before.limit));
        expect_same_untouched_fields(h, before);
    }
}

TEST(SwitchTest, BackwardErrorRows) {
    for (const Error_switch_row& row : backward_error_rows) {
        SCOPED_TRACE(testing::Message() << "from " << row.from);
        Header h = sample_header(row.from);
        const Header before = h;
        // Any error value works. The one passed in must show up in header.error.
        EXPECT_TRUE(h.backward_error_switch(QUOR_ERR_LOCAL_TIMEOUT_));
        EXPECT_EQ(static_cast<int>(h.type), row.to);
        EXPECT_EQ(h.error, QUOR_ERR_LOCAL_TIMEOUT_);
        EXPECT_EQ(h.size, 0u);
        if (row.infinite_limit) {
            EXPECT_TRUE(h.limit.is_infinite());
        } else {
            // Only requests reach this branch. Their limit bits stay exactly as before.
            EXPECT_EQ(bits_of(h.limit), bits_of(before.limit)) << "a request keeps its limit";
        }
        expect_same_untouched_fields(h, before);
    }
}

TEST(SwitchTest, ForwardErrorRows) {
    for (const Pair_row& row : forward_error_rows) {
        SCOPED_TRACE(testing::Message() << "from " << row.from);
        Header h = sample_header(row.from);
        const Header before = h;
        // The error passed in is written into the header, the payload is dropped, and the limit
        // bits stay the same.
        EXPECT_TRUE(h.forward_error_switch(QUOR_ERR_DISCONNECTED_TCP_));
        EXPECT_EQ(static_cast<int>(h.type), row.to);
        EXPECT_EQ(h.error, QUOR_ERR_DISCONNECTED_TCP_);
        EXPECT_EQ(h.size, 0u);
        EXPECT_EQ(bits_of(h.limit), bits_of(before.limit)) << "limit unchanged";
        expect_same_untouched_fields(h, before);
    }
}

TEST(SwitchTest, AckRows) {
    for (const Pair_row& row : ack_rows) {
        SCOPED_TRACE(testing::Message() << "from " << row.from);
        Packet p;
        p.header = sample_header(row.from);
        const Header before = p.header;
        // The member on Packet and the free function ack_type_of must give the same type for each
        // row.
        p.set_swap_acktype();
        EXPECT_EQ(static_cast<int>(p.header.type), row.to);
        EXPECT_EQ(static_cast<int>(ack_type_of(static_cast<EMsg>(row.from))), row.to);
        // nothing but the type changes
        Header expected = before;
        expected.type = static_cast<EMsg>(row.to);
        // Comparing all 20 bytes proves that the type is the only thing that changed.
        EXPECT_EQ(bytes_of(p.header), bytes_of(expected));
    }
}

template <typename Rows>
std::set<int> from_set(const Rows& _rows) {
    std::set<int> out;
    for (const auto& row : _rows)
        out.insert(row.from);
    return out;
}

TEST(SwitchTest, SweepAllTypesOutsideTheTablesAreUntouched) {
    const std::set<int> return_from = from_set(backward_return_rows);
    const std::set<int> backward_from = from_set(backward_error_rows);
    const std::set<int> forward_from = from_set(forward_error_rows);
    const std::set<int> ack_from = from_set(ack_rows);
    int untouched_return = 0, untouched_backward = 0, untouched_forward = 0, untouched_ack = 0;
    // Covers all 256 byte values, including those without an enumerator. Outside its table, a
    // switch must return false and leave every byte as it was, and ack_type_of must return its
    // input.
    for (int type = 0; type < 256; ++type) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        const Header original = sample_header(type);
        if (!return_from.count(type)) {
            Header h = original;
            EXPECT_FALSE(h.backward_return_switch());
            EXPECT_EQ(bytes_of(h), bytes_of(original));
            ++untouched_return;
        }
        if (!backward_from.count(type)) {
            Header h = original;
            EXPECT_FALSE(h.backward_error_switch(QUOR_ERR_BUSY_));
            EXPECT_EQ(bytes_of(h), bytes_of(original));
            ++untouched_backward;
        }
        if (!forward_from.count(type)) {
            Header h = original;
            EXPECT_FALSE(h.forward_error_switch(QUOR_ERR_BUSY_));
            EXPECT_EQ(bytes_of(h), bytes_of(original));
            ++untouched_forward;
        }
        if (!ack_from.count(type)) {
            Packet p;
            p.header = original;
            p.set_swap_acktype();
            EXPECT_EQ(bytes_of(p.header), bytes_of(original));
            EXPECT_EQ(static_cast<int>(ack_type_of(static_cast<EMsg>(type))), type);
            ++untouched_ack;
        }
    }
    // A duplicated from value would shrink the set and raise the untouched count, so these totals
    // also show that each table lists distinct types.
    EXPECT_EQ(untouched_return, 256 - 16);
    EXPECT_EQ(untouched_backward, 256 - 32);
    EXPECT_EQ(untouched_forward, 256 - 32);
    EXPECT_EQ(untouched_ack, 256 - 8);
}

// ============================================================================================
// Packet
// ============================================================================================

const char* const proxy_name = "the-proxy";
const char* const stub_name = "the-stub";

TEST(PacketTest, HeaderIsTheLastMember) {
    Packet p;
    // The header's 20 bytes end exactly at the end of the Packet object.
    EXPECT_EQ(p.get_header(), &p.header);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(p.get_header()) + Packet::get_header_size(),
              reinterpret_cast<uint8_t*>(&p) + sizeof(Packet));
    EXPECT_EQ(Packet::get_header_size(), 20u);
}

TEST(PacketTest, Sizes) {
    Packet p;
    p.initialize_header(0, 1, EMsg::call, 2, 0);
    // get_packet_size is the 20 header bytes plus the data size. get_total_size is sizeof(Packet)
    // plus the data size.
    EXPECT_EQ(p.get_packet_size(), 20u);
    EXPECT_EQ(p.get_total_size(), sizeof(Packet));
    // set_data_size writes header.size, which is what both size getters read.
    p.set_data_size(100);
    EXPECT_EQ(p.get_data_size(), 100u);
    EXPECT_EQ(p.header.size, 100u);
    EXPECT_EQ(p.get_packet_size(), 120u);
    EXPECT_EQ(p.get_total_size(), sizeof(Packet) + 100);
}

TEST(PacketTest, InitializePacket) {
    Packet p;
    // Old values are set first so the test can see that initialize_packet overwrites them.
    p.elapsed = 7;
    p.header.elapsed = Packet_time(2.0);
    const vd_clock_t now = Vandrel::vd_clock();
    // The arguments are the interface address, the arrival clock and the limit. The limit is kept
    // as a double and also encoded into the header, where 0.3 becomes exp 30 and man 614. Both
    // elapsed values are reset to zero.
    p.initialize_packet(0x0A0B0C0D, now, 0.3);
    EXPECT_EQ(p.mct_if.ip, 0x0A0B0C0Du);
    EXPECT_EQ(p.get_mct_if(), 0x0A0B0C0Du);
    EXPECT_EQ(p.arrival_cpu_clock_counter, now);
    EXPECT_EQ(p.limit, 0.3);
    EXPECT_EQ(p.elapsed, 0.0);
    EXPECT_EQ(p.header.limit.exp, 30);
    EXPECT_EQ(p.header.limit.man, 614);
    EXPECT_TRUE(p.header.elapsed.is_zerotime());
}

TEST(PacketTest, InitializeHeaderAndAccessors) {
    Packet p;
    p.initialize_header(5, 6, EMsg::delegate_call, 7, QUOR_ERR_BUSY_);
    EXPECT_EQ(p.get_msg_type(), EMsg::delegate_call);
    EXPECT_EQ(p.get_version(), 2);
    EXPECT_TRUE(p.is_right_version());
    EXPECT_EQ(p.header.num, 6);
    EXPECT_EQ(p.header.code, 7);
    EXPECT_EQ(p.header.error, QUOR_ERR_BUSY_);
    // Of the eight values the three-bit ver field can hold, only 2 is accepted.
    for (int v = 0; v < 8; ++v) {
        p.header.ver = static_cast<Version>(v);
        EXPECT_EQ(p.is_right_version(), v == 2) << v;
    }

    p.set_client_gate_port(4242);
    EXPECT_EQ(p.get_client_gate_port(), 4242);
    EXPECT_EQ(p.header.gport, 4242);
    p.set_src_port(11);
    p.set_dst_port(22);
    p.set_src_ip(0x01020304);
    p.set_dst_ip(0x05060708);
    p.set_mct_if(0x0100007F);
    EXPECT_EQ(p.get_src_port(), 11);
    EXPECT_EQ(p.get_dst_port(), 22);
    EXPECT_EQ(p.src.ip, 0x01020304u);
    EXPECT_EQ(p.get_dst_ip(), 0x05060708u);
    EXPECT_EQ(p.get_mct_if(), 0x0100007Fu);
}

TEST(PacketTest, TypeAndCodeSetters) {
    Packet p;
    p.initialize_header(0, 0, EMsg::call, 0, 0);
    p.set_control_type();
    EXPECT_EQ(p.header.type, EMsg::ctrl);
    p.set_heartbeat_type();
    EXPECT_EQ(p.header.type, EMsg::null);
    EXPECT_TRUE(p.is_heartbeat());
    p.set_tcp_connected_from_client();
    EXPECT_EQ(p.header.code, 0x8005);
    p.set_tcp_disconnected_from_client();
    EXPECT_EQ(p.header.code, 0x8006);
    p.set_tcp_connected_to_server();
    EXPECT_EQ(p.header.code, 0x8007);
    p.set_tcp_disconnected_from_server();
    EXPECT_EQ(p.header.code, 0x8008);
}

TEST(PacketTest, TypePredicatesSweep) {
    struct Predicate {
        const char* name;
        bool (Packet::*fn)() const;
        int type;
    };
    // Each predicate must be true for exactly one of the 256 types.
    const Predicate predicates[] = {
        {"is_heartbeat", &Packet::is_heartbeat, 0},
        {"is_command_udp", &Packet::is_command_udp, 86},
        {"is_information_udp", &Packet::is_information_udp, 118},
    };
    Packet p;
    for (int type = 0; type < 256; ++type) {
        p.header.type = static_cast<EMsg>(type);
        for (const Predicate& pr : predicates)
            EXPECT_EQ((p.*pr.fn)(), type == pr.type) << pr.name << " type " << type;
    }
}

TEST(PacketTest, SetToProxy) {
    Packet p;
    p.header.gport = 999;
    // Arguments are (proxy, stub). The packet goes to the proxy, comes from the stub, and gport is
    // cleared to 0.
    p.set_to_proxy(Address(0x01010101, 100, proxy_name), Address(0x02020202, 200, stub_name));
    EXPECT_EQ(p.dst.ip, 0x01010101u);
    EXPECT_EQ(p.dst.port, 100);
    EXPECT_EQ(p.dst.id, proxy_name);
    EXPECT_EQ(p.src.ip, 0x02020202u);
    EXPECT_EQ(p.src.port, 200);
    EXPECT_EQ(p.src.id, stub_name);
    EXPECT_EQ(p.header.gport, 0);
}

TEST(PacketTest, SetToStub) {
    Packet p;
    // The reverse direction: the packet goes to the stub and comes from the proxy, and gport takes
    // the proxy's port, 100.
    p.set_to_stub(Address(0x01010101, 100, proxy_name), Address(0x02020202, 200, stub_name));
    EXPECT_EQ(p.dst.ip, 0x02020202u);
    EXPECT_EQ(p.dst.port, 200);
    EXPECT_EQ(p.dst.id, stub_name);
    EXPECT_EQ(p.src.ip, 0x01010101u);
    EXPECT_EQ(p.src.port, 100);
    EXPECT_EQ(p.src.id, proxy_name);
    EXPECT_EQ(p.header.gport, 100);
}

TEST(PacketTest, SetSwapAddress) {
    Packet other;
    other.src = Address(0x0A0A0A0A, 10, proxy_name);
    other.dst = Address(0x0B0B0B0B, 20, stub_name);
    Packet p;
    p.src = Address(1, 1);
    p.dst = Address(2, 2);
    // p.src becomes other.dst and p.dst becomes other.src. The addresses p had before are
    // discarded.
    p.set_swap_address(&other);
    EXPECT_EQ(p.src.ip, 0x0B0B0B0Bu);
    EXPECT_EQ(p.src.port, 20);
    EXPECT_EQ(p.src.id, stub_name);
    EXPECT_EQ(p.dst.ip, 0x0A0A0A0Au);
    EXPECT_EQ(p.dst.port, 10);
    EXPECT_EQ(p.dst.id, proxy_name);
    // the other packet is not changed
    EXPECT_EQ(other.src.port, 10);
    EXPECT_EQ(other.dst.port, 20);
}

Packet addressed_packet(EMsg _type, Pksize _size, double _limit) {
    // initialize_packet comes first. init does not touch the header limit, so the limit encoded
    // here is still there after initialize_header.
    Packet p;
    p.initialize_packet(0, Vandrel::vd_clock(), _limit);
    p.initialize_header(_size, 3, _type, 4, QUOR_ERR_NONE_);
    p.src = Address(0x0A000001, 1000, proxy_name);
    p.dst = Address(0x0A000002, 2000, stub_name);
    return p;
}

void expect_swapped(const Packet& _p) {
    // The addresses must be the reverse of those addressed_packet set.
    EXPECT_EQ(_p.src.ip, 0x0A000002u);
    EXPECT_EQ(_p.src.port, 2000);
    EXPECT_EQ(_p.src.id, stub_name);
    EXPECT_EQ(_p.dst.ip, 0x0A000001u);
    EXPECT_EQ(_p.dst.port, 1000);
    EXPECT_EQ(_p.dst.id, proxy_name);
}

TEST(PacketTest, BackwardErrorSwitchOnCallReturn) {
    Packet p = addressed_packet(EMsg::call_return, 8, 5.0);
    // The header switch turns call_return into call_cancel with an infinite limit. The Packet
    // version also swaps the addresses and reloads p.limit from the decoded header limit, which
    // here is 4290772992.
    EXPECT_TRUE(p.backward_error_switch(QUOR_ERR_REMOTE_TIMEOUT_));
    EXPECT_EQ(p.header.type, EMsg::call_cancel);
    EXPECT_TRUE(p.header.limit.is_infinite());
    EXPECT_EQ(p.header.limit.get_time(), infinite_seconds);
    EXPECT_EQ(p.limit, infinite_seconds) << "limit is the decoded header limit after a switch";
    EXPECT_EQ(p.header.error, QUOR_ERR_REMOTE_TIMEOUT_);
    EXPECT_EQ(p.header.size, 0u);
    EXPECT_EQ(p.get_packet_size(), 20u);
    expect_swapped(p);
}

TEST(PacketTest, BackwardErrorSwitchOnCallRequest) {
    Packet p = addressed_packet(EMsg::call, 8, 5.0);
    EXPECT_TRUE(p.backward_error_switch(QUOR_ERR_BUSY_));
    EXPECT_EQ(p.header.type, EMsg::call_error_return);
    // 5.0 encodes exactly as exp 34, man 640 (640/1024 * 8), so the request's limit comes back
    // unchanged.
    EXPECT_EQ(p.header.limit.get_time(), 5.0);
    EXPECT_EQ(p.limit, 5.0);
    EXPECT_EQ(p.header.size, 0u);
    expect_swapped(p);
}

TEST(PacketTest, BackwardErrorSwitchOnDatagram) {
    Packet p = addressed_packet(EMsg::datagram, 8, 5.0);
    // Deliberately differs from the 5.0 in the header, so the test can see whether p.limit is
    // reloaded.
    p.limit = 4.25;
    const Header before = p.header;
    EXPECT_FALSE(p.backward_error_switch(QUOR_ERR_BUSY_));
    EXPECT_EQ(bytes_of(p.header), bytes_of(before)) << "the header is left alone";
    EXPECT_EQ(p.limit, 4.25) << "limit is only refreshed after a switch";
    expect_swapped(p);  // but the addresses are swapped all the same
}

// A return switch swaps the addresses as well. A signal answer drops the payload, while a call
// answer keeps its 8 bytes.
TEST(PacketTest, BackwardReturnSwitch) {
    Packet signal = addressed_packet(EMsg::signal, 8, 1.0);
    EXPECT_TRUE(signal.backward_return_switch());
    EXPECT_EQ(signal.header.type, EMsg::signal_return);
    EXPECT_EQ(signal.header.size, 0u);
    expect_swapped(signal);

    Packet call = addressed_packet(EMsg::call, 8, 1.0);
    EXPECT_TRUE(call.backward_return_switch());
    EXPECT_EQ(call.header.type, EMsg::call_return);
    EXPECT_EQ(call.header.size, 8u);
    expect_swapped(call);
}

TEST(PacketTest, ForwardErrorSwitchKeepsAddresses) {
    Packet p = addressed_packet(EMsg::call, 8, 2.0);
    // A forward error switches the type but, unlike the backward switches, keeps src and dst as
    // they were.
    EXPECT_TRUE(p.forward_error_switch(QUOR_ERR_NOT_CONNECTED_TCP_));
    EXPECT_EQ(p.header.type, EMsg::call_cancel);
    EXPECT_EQ(p.header.error, QUOR_ERR_NOT_CONNECTED_TCP_);
    EXPECT_EQ(p.header.size, 0u);
    EXPECT_EQ(p.header.limit.get_time(), 2.0);
    EXPECT_EQ(p.src.port, 1000);
    EXPECT_EQ(p.dst.port, 2000);

    Packet d = addressed_packet(EMsg::datagram, 8, 2.0);
    const Header before = d.header;
    // A datagram has no entry in the forward table, so false is returned and nothing changes.
    EXPECT_FALSE(d.forward_error_switch(QUOR_ERR_BUSY_));
    EXPECT_EQ(bytes_of(d.header), bytes_of(before));
    EXPECT_EQ(d.src.port, 1000);
}

TEST(PacketTest, UpdateChargesTheTimeSinceArrival) {
    Packet p;
    const vd_clock_t start = Vandrel::vd_clock();
    // The arrival is placed two seconds in the past with a five-second limit. update charges the
    // time since arrival: it takes that time off limit, adds it to elapsed and resets the arrival
    // clock to now.
    p.initialize_packet(0, start - seconds(2), 5.0);
    const vd_clock_t before = Vandrel::vd_clock();
    EXPECT_FALSE(p.update_packet_time_and_return_timeout());
    const vd_clock_t after = Vandrel::vd_clock();
    // slack is the extra time that ran between taking start and after, so the bounds allow for the
    // test's own run time.
    const double slack = Vandrel::vd_seconds_between(start - seconds(2), after) - 2.0;
    EXPECT_LE(p.limit, 3.0);
    EXPECT_GE(p.limit, 3.0 - slack);
    EXPECT_GE(p.elapsed, 2.0);
    EXPECT_LE(p.elapsed, 2.0 + slack);
    // Whatever time is charged, limit plus elapsed still equals the original five seconds.
    EXPECT_NEAR(p.limit + p.elapsed, 5.0, 1e-9);
    EXPECT_GE(p.arrival_cpu_clock_counter, before);
    EXPECT_LE(p.arrival_cpu_clock_counter, after);
    // both re-encoded, truncated
    EXPECT_LE(p.header.limit.get_time(), p.limit);
    EXPECT_GT(p.header.limit.get_time(), p.limit * (1 - 1.0 / 512));
    EXPECT_LE(p.header.elapsed.get_time(), p.elapsed);
    EXPECT_GT(p.header.elapsed.get_time(), p.elapsed * (1 - 1.0 / 512));
}

TEST(PacketTest, UpdateAccumulatesElapsed) {
    Packet p;
    const vd_clock_t now = Vandrel::vd_clock();
    p.header.limit = Packet_time(10.0);
    p.header.elapsed = Packet_time(1.0);
    // determine_arrival_clock loads limit and elapsed from the header. update then charges about
    // three seconds: elapsed goes from 1 to about 4 and limit from 10 to about 7, with up to half
    // a second allowed for the test's run time.
    p.determine_arrival_clock(now - seconds(3));
    EXPECT_FALSE(p.update_packet_time_and_return_timeout());
    EXPECT_GE(p.elapsed, 4.0);
    EXPECT_LT(p.elapsed, 4.5);
    EXPECT_LE(p.limit, 7.0);
    EXPECT_GT(p.limit, 6.5);
}

TEST(PacketTest, UpdateReportsTimeout) {
    Packet p;
    p.initialize_packet(0, Vandrel::vd_clock() - seconds(2), 1.0);
    // With two seconds gone against a one-second limit, update reports a timeout and leaves limit
    // at -1 or below.
    EXPECT_TRUE(p.update_packet_time_and_return_timeout());
    EXPECT_LE(p.limit, -1.0);
    // A negative time encodes as zero time, as the encoding table shows.
    EXPECT_TRUE(p.header.limit.is_zerotime()) << "a used-up limit encodes as zero time";
    EXPECT_GE(p.elapsed, 2.0);
}

TEST(PacketTest, UpdateWithInfiniteLimitNeverRunsOut) {
    Packet p;
    p.header.limit = from_fields(63, 1023);
    // An hour is charged against the infinite header limit, and the packet must still not time
    // out.
    p.determine_arrival_clock(Vandrel::vd_clock() - seconds(3600));
    EXPECT_FALSE(p.update_packet_time_and_return_timeout());
    EXPECT_FALSE(p.is_timeout());
}

TEST(PacketTest, DetermineArrivalClock) {
    Packet p;
    p.limit = 99;
    p.elapsed = 99;
    p.header.limit = Packet_time(0.3);
    p.header.elapsed = Packet_time(1.0);
    const vd_clock_t now = Vandrel::vd_clock();
    // Overwrites limit and elapsed, both set to 99 above, with the decoded header times. 0.3 comes
    // back truncated to 0.2998046875.
    p.determine_arrival_clock(now);
    EXPECT_EQ(p.arrival_cpu_clock_counter, now);
    EXPECT_EQ(p.limit, 0.2998046875);
    EXPECT_EQ(p.elapsed, 1.0);
}

TEST(PacketTest, IsTimeoutChangesNothing) {
    Packet p;
    const vd_clock_t past = Vandrel::vd_clock() - seconds(2);
    p.initialize_packet(0, past, 1.0);
    const Header before = p.header;
    // is_timeout compares the time since arrival with limit but writes nothing. The arrival clock,
    // limit, elapsed and header all stay as they were.
    EXPECT_TRUE(p.is_timeout());
    EXPECT_EQ(p.arrival_cpu_clock_counter, past);
    EXPECT_EQ(p.limit, 1.0);
    EXPECT_EQ(p.elapsed, 0.0);
    EXPECT_EQ(bytes_of(p.header), bytes_of(before));

    p.initialize_packet(0, past, 10.0);
    EXPECT_FALSE(p.is_timeout());

    p.initialize_packet(0, Vandrel::vd_clock(), 0.0);
    EXPECT_TRUE(p.is_timeout()) << "a zero limit is used up at once";

    // With the arrival in the future, no time has been used yet, so the packet has not timed out.
    p.initialize_packet(0, Vandrel::vd_clock() + seconds(10), 1.0);
    EXPECT_FALSE(p.is_timeout());
}

TEST(PacketTest, AssignmentSkipsTheArrivalOrderAndReservedFields) {
    Packet a = addressed_packet(EMsg::call, 8, 3.0);
    a.arrival_cpu_clock_counter = Vandrel::vd_clock() - milliseconds(1234);
    a.elapsed = 0.75;
    a.mct_if = Address(0x0100007F, 9);
    a.reserved1 = 1.5;
    a.arrival_order = 25;
    // Never dereferenced: only whether it is carried over counts.
    a.recv_backlog = reinterpret_cast<Recv_backlog*>(&a);
    a.reserved3 = 35;
    a.header.gport = 4444;

    Packet b;
    // b's own values for these fields must survive the assignment.
    b.reserved1 = -1;
    b.arrival_order = 2;
    b.reserved3 = -3;
    // Assignment copies the arrival clock, limit, elapsed, mct_if, src, dst and the header. It
    // leaves b's reserved fields and arrival order alone and sets recv_backlog to null.
    b = a;
    EXPECT_EQ(b.arrival_cpu_clock_counter, a.arrival_cpu_clock_counter);
    EXPECT_EQ(b.limit, 3.0);
    EXPECT_EQ(b.elapsed, 0.75);
    EXPECT_EQ(b.mct_if.ip, 0x0100007Fu);
    EXPECT_EQ(b.mct_if.port, 9);
    EXPECT_EQ(b.src.port, 1000);
    EXPECT_EQ(b.src.ip, 0x0A000001u);
    EXPECT_EQ(b.src.id, proxy_name);
    EXPECT_EQ(b.dst.port, 2000);
    EXPECT_EQ(b.dst.id, stub_name);
    EXPECT_EQ(bytes_of(b.header), bytes_of(a.header));
    EXPECT_EQ(b.reserved1, -1);
    EXPECT_EQ(b.arrival_order, 2u) << "a copy is a message of its own, not the same arrival";
    EXPECT_EQ(b.recv_backlog, nullptr) << "a copy is charged to no connection's backlog";
    EXPECT_EQ(b.reserved3, -3);
    // Copy construction also leaves recv_backlog null.
    const Packet copied(a);
    EXPECT_EQ(copied.recv_backlog, nullptr);

    // Assigning through a reference is a self-assignment, and it must keep every value.
    Packet& self = b;
    b = self;  // self-assignment is harmless
    EXPECT_EQ(b.limit, 3.0);
}

// ============================================================================================
// Tcp_header
// ============================================================================================

std::vector<uint8_t> raw_of(const Tcp_header& _h) {
    // Copies the whole 1024-byte greeting so tests can check fixed offsets.
    std::vector<uint8_t> out(1024);
    std::memcpy(out.data(), &_h, 1024);
    return out;
}

TEST(TcpHeaderTest, Size) {
    EXPECT_EQ(sizeof(Tcp_header), 1024u);
    EXPECT_EQ(Tcp_header::get_size(), 1024u);
}

// The layout these tests rely on: bytes 0-891 are filler, 892-1019 the 128-byte id, 1020-1021 the
// sender port and 1022-1023 the receiver port.
TEST(TcpHeaderTest, Default) {
    Tcp_header h;
    EXPECT_EQ(h.get_port_of_sender(), 0);
    EXPECT_EQ(h.get_port_of_receiver(), 0);
    EXPECT_EQ(h.get_id(), "");
    const std::vector<uint8_t> raw = raw_of(h);
    // the notice stays NUL-terminated inside the filler, and is zero-filled after
    const void* nul = std::memchr(raw.data(), 0, 892);
    ASSERT_NE(nul, nullptr);
    const size_t notice_length = static_cast<const uint8_t*>(nul) - raw.data();
    EXPECT_LE(notice_length, 891u);
    for (size_t i = notice_length; i < 892; ++i)
        ASSERT_EQ(raw[i], 0) << "filler byte " << i;
    for (size_t i = 892; i < 1024; ++i)
        ASSERT_EQ(raw[i], 0) << "byte " << i;
}

TEST(TcpHeaderTest, SetIdTruncatesTo127) {
    // 200 characters cycling through A-Z, so every position holds a recognisable value.
    std::string long_id;
    for (int i = 0; i < 200; ++i)
        long_id.push_back(static_cast<char>('A' + i % 26));
    Tcp_header h;
    h.set_id(long_id.c_str());
    const std::vector<uint8_t> raw = raw_of(h);
    for (size_t i = 0; i < 127; ++i)
        ASSERT_EQ(raw[892 + i], static_cast<uint8_t>(long_id[i])) << i;
    // set_id copies at most 127 characters and writes the terminator at offset 1019, the id's last
    // byte, which keeps the ports at 1020 and after untouched.
    EXPECT_EQ(raw[892 + 127], 0);
    EXPECT_EQ(h.id[127], '\0');
    EXPECT_EQ(h.get_id(), long_id.substr(0, 127));
    EXPECT_EQ(h.get_port_of_sender(), 0) << "the id must not spill into the ports";
    EXPECT_EQ(h.get_port_of_receiver(), 0);
}

TEST(TcpHeaderTest, SetIdZeroFillsAfterTheName) {
    Tcp_header h;
    // A full-length id is written first, so any tail it leaves behind would show after the shorter
    // name.
    h.set_id(std::string(127, 'x').c_str());
    h.set_id("stub-7");
    EXPECT_EQ(h.get_id(), "stub-7");
    const std::vector<uint8_t> raw = raw_of(h);
    // Everything after "stub-7", up to the ports, must be zero again.
    for (size_t i = 892 + 6; i < 1020; ++i)
        ASSERT_EQ(raw[i], 0) << "byte " << i;
    h.set_id("");
    EXPECT_EQ(h.get_id(), "");
    h.set_id("abc");
    // A null id is treated like an empty one.
    h.set_id(nullptr);
    EXPECT_EQ(h.get_id(), "");
}

TEST(TcpHeaderTest, IdWithoutTerminatorFromThePeer) {
    std::vector<uint8_t> raw(1024, 0);
    // All 128 id bytes are non-zero, as a peer might send them. The port bytes right after are
    // non-zero too.
    std::memset(raw.data() + 892, 'q', 128);  // the peer sent no terminator at all
    raw[1020] = 0x01;
    raw[1021] = 0x02;
    Tcp_header h;
    std::memcpy(static_cast<void*>(&h), raw.data(), 1024);
    // get_id stops at 127 characters rather than reading on into the port bytes.
    const std::string id = h.get_id();
    EXPECT_EQ(id.size(), 127u);
    EXPECT_EQ(id, std::string(127, 'q'));
    // The bytes 0x01 then 0x02 read little-endian as 0x0201.
    EXPECT_EQ(h.get_port_of_sender(), 0x0201);
}

TEST(TcpHeaderTest, PortsAreLittleEndianAtTheirOffsets) {
    Tcp_header h;
    h.set_id("name");
    h.set_port_of_sender(0x1234);
    h.set_port_of_receiver(0xABCD);
    EXPECT_EQ(h.get_port_of_sender(), 0x1234);
    EXPECT_EQ(h.get_port_of_receiver(), 0xABCD);
    const std::vector<uint8_t> raw = raw_of(h);
    // 0x1234 is stored low byte first, as 0x34 then 0x12.
    EXPECT_EQ(raw[1020], 0x34);
    EXPECT_EQ(raw[1021], 0x12);
    EXPECT_EQ(raw[1022], 0xCD);
    EXPECT_EQ(raw[1023], 0xAB);
    // The id starts at offset 892; "name" fills 892-895 and is terminated at 896.
    EXPECT_EQ(raw[892], 'n');
    EXPECT_EQ(raw[895], 'e');
    EXPECT_EQ(raw[896], 0);

    // and read back from received bytes
    std::vector<uint8_t> in(1024, 0);
    in[1020] = 0x45;
    // 0x26 * 256 + 0x45 = 9797.
    in[1021] = 0x26;  // 9797
    in[1022] = 0xFF;
    in[1023] = 0x00;  // 255
    Tcp_header r;
    std::memcpy(static_cast<void*>(&r), in.data(), 1024);
    EXPECT_EQ(r.get_port_of_sender(), 9797);
    EXPECT_EQ(r.get_port_of_receiver(), 255);
}

}  // namespace
