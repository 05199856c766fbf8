// Integer aliases, addresses, Msg_addr, transaction constants, error codes and texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <type_traits>

#include <Quor/last_error.hh>
#include <Quor36/quor_error.hh>
#include <Quor36/quor_serial_parallel.hh>
#include <Quor36/quor_typedef.hh>

namespace {

using namespace Quor36;

// --- integer aliases and constants ------------------------------------------------------------

TEST(Types, AliasesHaveTheDocumentedWidthAndSignedness) {
    // Each check runs at compile time, so a changed alias stops the build rather than failing the
    // run; is_same also rejects a type of the same width but other signedness, such as int16_t for
    // Port.
    static_assert(std::is_same<IP, uint32_t>::value, "IP");
    static_assert(std::is_same<Port, uint16_t>::value, "Port");
    static_assert(std::is_same<Msg_code, uint16_t>::value, "Msg_code");
    static_assert(std::is_same<Msg_num, uint16_t>::value, "Msg_num");
    static_assert(std::is_same<Error, int32_t>::value, "Error");
    static_assert(std::is_same<Pksize, uint32_t>::value, "Pksize");
    static_assert(std::is_same<Clock, uint64_t>::value, "Clock");
    static_assert(std::is_same<Version, uint8_t>::value, "Version");
    static_assert(std::is_same<Priority, uint8_t>::value, "Priority");
    static_assert(std::is_same<Transaction, uint8_t>::value, "Transaction");
    // Only the sizes of these two enumerations are pinned, not their underlying types, so a
    // same-sized change of signedness would still pass.
    static_assert(sizeof(Sync_model) == 1, "Sync_model is one byte");
    static_assert(sizeof(enum_interface_kind) == 4, "enum_interface_kind is four bytes");
    // SUCCEED records an explicit pass, since every check above was settled at compile time.
    SUCCEED();
}

TEST(Types, EnumerationValues) {
    // The casts to int compare the enumerators by value, so these pin their numeric encoding, not
    // just that they differ.
    EXPECT_EQ(static_cast<int>(on_post), 0);
    EXPECT_EQ(static_cast<int>(on_timer), 1);
    EXPECT_EQ(static_cast<int>(c_integrated_interface), 0);
    EXPECT_EQ(static_cast<int>(c_each_interface), 1);
    // The extra parentheses keep the comma between the template arguments from splitting the macro
    // argument; interface_kind_t must name the same type as enum_interface_kind.
    EXPECT_TRUE((std::is_same<interface_kind_t, enum_interface_kind>::value));
}

TEST(Types, AddressConstants) {
    // Together with the byte check below this holds only on a little-endian host, where the
    // integer 0x0100007F lies in memory as 7F 00 00 01.
    EXPECT_EQ(QUOR_LOCAL_HOST_, 0x0100007Fu);
    // All bits set, so this value reads the same in either byte order.
    EXPECT_EQ(QUOR_BROADCAST_IP_, 0xFFFFFFFFu);
    // Compared as a plain number in host order, unlike the address above.
    EXPECT_EQ(QUOR_NAME_PORT_, 9845);
    // 127.0.0.1 in network byte order: the bytes in memory are 127, 0, 0, 1.
    uint8_t bytes[4];
    // memcpy reads the object's bytes without an aliasing cast; sizeof bytes is 4, the width of
    // IP.
    std::memcpy(bytes, &QUOR_LOCAL_HOST_, sizeof bytes);
    EXPECT_EQ(bytes[0], 127);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(bytes[3], 1);
}

TEST(Types, TransactionConstants) {
    // The nine constants must run 0 through 8 with no gaps or repeats, so a new code has to take
    // the next value.
    EXPECT_EQ(QUOR_TRANSACTION_OBJECT_, 0);
    EXPECT_EQ(QUOR_TRANSACTION_CALL_, 1);
    EXPECT_EQ(QUOR_TRANSACTION_SIGNAL_, 2);
    EXPECT_EQ(QUOR_TRANSACTION_EVENT_, 3);
    EXPECT_EQ(QUOR_TRANSACTION_COMMAND_, 4);
    EXPECT_EQ(QUOR_TRANSACTION_INFORMATION_, 5);
    EXPECT_EQ(QUOR_TRANSACTION_DATAGRAM_, 6);
    EXPECT_EQ(QUOR_TRANSACTION_CALLBACK_, 7);
    EXPECT_EQ(QUOR_TRANSACTION_SIGNALBACK_, 8);
    // decay_t strips const and reference, so a constant declared const or constexpr Transaction
    // still matches, while one declared as int would not.
    static_assert(std::is_same<std::decay_t<decltype(QUOR_TRANSACTION_CALL_)>, Transaction>::value,
                  "the constants are Transactions");
}

// --- Address --------------------------------------------------------------------------------

TEST(AddressTest, Constructors) {
    // A default Address is all zeros, with no id.
    Address a;
    EXPECT_EQ(a.ip, 0u);
    EXPECT_EQ(a.port, 0);
    EXPECT_EQ(a.id, nullptr);

    // The two-argument form leaves id null.
    Address b(0x0100007F, 1234);
    EXPECT_EQ(b.ip, 0x0100007Fu);
    EXPECT_EQ(b.port, 1234);
    EXPECT_EQ(b.id, nullptr);

    const char* name = "stub";
    // The three-argument form stores the pointer it is given, so the text must outlive the
    // Address, as this string literal does.
    Address c(0x0A000001, 80, name);
    EXPECT_EQ(c.ip, 0x0A000001u);
    EXPECT_EQ(c.port, 80);
    EXPECT_EQ(c.id, name);  // borrowed: the very pointer

    Address d = c;
    EXPECT_EQ(d.id, name) << "copying an Address copies the pointer, not the text";
}

TEST(AddressTest, OrdersByPortFirst) {
    // Port is compared before ip: a port of 1 sorts first even against the largest ip.
    Address small_port_big_ip(0xFFFFFFFF, 1);
    Address big_port_small_ip(0x00000001, 2);
    EXPECT_TRUE(small_port_big_ip < big_port_small_ip);
    EXPECT_FALSE(big_port_small_ip < small_port_big_ip);
}

TEST(AddressTest, OrdersByIpOnEqualPorts) {
    // With equal ports the ip decides.
    Address a(0x01000000, 7);
    Address b(0x02000000, 7);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
}

TEST(AddressTest, ComparesUnsigned) {
    // Values with the top bit set must sort above small ones, for both fields.
    EXPECT_TRUE(Address(0x7FFFFFFF, 5) < Address(0x80000000, 5));
    // Read as int16_t, 0x8000 would be -32768 and sort below 0x7FFF.
    EXPECT_TRUE(Address(0, 0x7FFF) < Address(0, 0x8000));
    // 0xFFFF is the largest port; read as signed it would be -1 and sort below 0.
    EXPECT_TRUE(Address(0, 0) < Address(0, 0xFFFF));
}

TEST(AddressTest, IdIsIgnored) {
    // Same ip and port with different ids, and one with none: none of the three is less than
    // another.
    Address a(0x0100007F, 100, "alpha");
    Address b(0x0100007F, 100, "beta");
    Address c(0x0100007F, 100);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a < c);
    EXPECT_FALSE(c < a);
    // Ordered containers treat them as the same key.
    std::map<Address, int> m;
    // operator[] keeps the key first inserted and only overwrites the value, so the map ends with
    // one entry holding 3.
    m[a] = 1;
    m[b] = 2;
    m[c] = 3;
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.begin()->second, 3);
}

TEST(AddressTest, EqualAddressesAreNotLess) {
    // A strict weak ordering must be irreflexive; a less-or-equal comparison would break lookups
    // in ordered containers.
    Address a(5, 5);
    EXPECT_FALSE(a < a);
}

// --- Msg_addr -------------------------------------------------------------------------------

Msg_addr ma(Port _port, Msg_code _code, Transaction _transaction) {
    // Builds a Msg_addr field by field from a default-constructed one; only port, code and
    // transaction are set.
    Msg_addr m;
    m.port = _port;
    m.code = _code;
    m.transaction = _transaction;
    return m;
}

TEST(MsgAddrTest, DocumentExamples) {
    // port 5, code 1, transaction 9 sorts before port 5, code 2, transaction 0
    EXPECT_TRUE(ma(5, 1, 9) < ma(5, 2, 0));
    EXPECT_FALSE(ma(5, 2, 0) < ma(5, 1, 9));
    // port 5, code 2, transaction 1 sorts before port 6, code 0, transaction 0
    EXPECT_TRUE(ma(5, 2, 1) < ma(6, 0, 0));
    EXPECT_FALSE(ma(6, 0, 0) < ma(5, 2, 1));
}

TEST(MsgAddrTest, LexicographicOnEachField) {
    // Each later field is at its maximum on the left and minimum on the right, so only the earlier
    // field can make the left side smaller.
    EXPECT_TRUE(ma(1, 0xFFFF, 0xFF) < ma(2, 0, 0));
    EXPECT_TRUE(ma(1, 1, 0xFF) < ma(1, 2, 0));
    EXPECT_TRUE(ma(1, 1, 1) < ma(1, 1, 2));
    EXPECT_FALSE(ma(1, 1, 2) < ma(1, 1, 1));
    // Equal triples are not less than each other.
    EXPECT_FALSE(ma(1, 1, 1) < ma(1, 1, 1));
    // unsigned comparisons
    EXPECT_TRUE(ma(0x7FFF, 0, 0) < ma(0x8000, 0, 0));
    EXPECT_TRUE(ma(0, 0x7FFF, 0) < ma(0, 0x8000, 0));
    // Transaction is uint8_t; 0x80 read as int8_t would be -128 and sort below 0x7F.
    EXPECT_TRUE(ma(0, 0, 0x7F) < ma(0, 0, 0x80));
}

TEST(MsgAddrTest, Equality) {
    // Equality compares all three fields; each false case changes exactly one of them.
    EXPECT_TRUE(ma(5, 2, 1) == ma(5, 2, 1));
    EXPECT_FALSE(ma(5, 2, 1) == ma(6, 2, 1));
    EXPECT_FALSE(ma(5, 2, 1) == ma(5, 3, 1));
    EXPECT_FALSE(ma(5, 2, 1) == ma(5, 2, 2));
}

TEST(MsgAddrTest, UsableAsMapKey) {
    std::map<Msg_addr, int> m;
    // Keys differing only in transaction stay separate; the third insert repeats the first key and
    // overwrites its value, leaving two entries.
    m[ma(5, 2, QUOR_TRANSACTION_CALL_)] = 1;
    m[ma(5, 2, QUOR_TRANSACTION_SIGNAL_)] = 2;
    m[ma(5, 2, QUOR_TRANSACTION_CALL_)] = 3;
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m[ma(5, 2, QUOR_TRANSACTION_CALL_)], 3);
}

// --- error codes ----------------------------------------------------------------------------

struct Error_row {
    // Kept as the signed Error type so the constant is checked as declared; value holds its
    // unsigned bit pattern.
    Error constant;
    uint32_t value;
    // The text get_err_str must return, also used to label failures.
    const char* text;
};

// Written out by hand from the table of error codes.
const Error_row error_table[] = {
    {QUOR_ERR_NONE_, 0x00000000u, "QUOR_ERR_NONE_"},
    {QUOR_ERR_ALREADY_USED_NAME_, 0x80000001u, "QUOR_ERR_ALREADY_USED_NAME_"},
    {QUOR_ERR_OBJECT_IS_NOT_EXIST_, 0x80000002u, "QUOR_ERR_OBJECT_IS_NOT_EXIST_"},
    {QUOR_ERR_NOT_SUPPORT_CODE_, 0x80000003u, "QUOR_ERR_NOT_SUPPORT_CODE_"},
    {QUOR_ERR_NOT_IMPLEMENT_, 0x80000004u, "QUOR_ERR_NOT_IMPLEMENT_"},
    {QUOR_ERR_REMOTE_TIMEOUT_, 0x80000005u, "QUOR_ERR_REMOTE_TIMEOUT_"},
    {QUOR_ERR_BUSY_, 0x80000006u, "QUOR_ERR_BUSY_"},
    {QUOR_ERR_SHUTDOWN_, 0x80000007u, "QUOR_ERR_SHUTDOWN_"},
    {QUOR_ERR_LOCAL_TIMEOUT_, 0xC0000000u, "QUOR_ERR_LOCAL_TIMEOUT_"},
    {QUOR_ERR_NOT_CONNECTED_TCP_, 0xC0000001u, "QUOR_ERR_NOT_CONNECTED_TCP_"},
    {QUOR_ERR_BOUNDOUT_BUFFER_, 0xC0000002u, "QUOR_ERR_BOUNDOUT_BUFFER_"},
    {QUOR_ERR_BUSY_LOCALHOST_, 0xC0000003u, "QUOR_ERR_BUSY_LOCALHOST_"},
    {QUOR_ERR_TOO_BIG_SIZE_, 0xC0000004u, "QUOR_ERR_TOO_BIG_SIZE_"},
    {QUOR_ERR_IS_NOT_CREATED_, 0xC0000005u, "QUOR_ERR_IS_NOT_CREATED_"},
    {QUOR_ERR_NULL_RETURN_OBJECT_, 0xC0000006u, "QUOR_ERR_NULL_RETURN_OBJECT_"},
    {QUOR_ERR_ALREADY_CONNECTED_, 0xC0000007u, "QUOR_ERR_ALREADY_CONNECTED_"},
    {QUOR_ERR_ALREADY_CREATED_, 0xC0000008u, "QUOR_ERR_ALREADY_CREATED_"},
    {QUOR_ERR_DISCONNECTED_TCP_, 0xC0000009u, "QUOR_ERR_DISCONNECTED_TCP_"},
    {QUOR_ERR_DURTY_MEMORY_, 0xC000000Au, "QUOR_ERR_DURTY_MEMORY_"},
    {QUOR_ERR_OVERLAPED_PACKET_, 0xC000000Bu, "QUOR_ERR_OVERLAPED_PACKET_"},
    {QUOR_ERR_DONT_GET_, 0xD0000000u, "QUOR_ERR_DONT_GET_"},
    {QUOR_ERR_EMPTY_QUOR_MEMORY_, 0xD0000001u, "QUOR_ERR_EMPTY_QUOR_MEMORY_"},
    {QUOR_ERR_EMPTY_PROCESS_MEMORY_, 0xD0000002u, "QUOR_ERR_EMPTY_PROCESS_MEMORY_"},
    {QUOR_ERR_NOT_EXIST_SYNC_DATA_, 0xD0000003u, "QUOR_ERR_NOT_EXIST_SYNC_DATA_"},
    {QUOR_ERR_EMPTY_HISTORY_, 0xD0000004u, "QUOR_ERR_EMPTY_HISTORY_"},
    {QUOR_ERR_ALREADY_USED_ADDR_, 0xD0000005u, "QUOR_ERR_ALREADY_USED_ADDR_"},
    {QUOR_ERR_NOT_INITIALIZE_, 0xD0000006u, "QUOR_ERR_NOT_INITIALIZE_"},
    {QUOR_ERR_UNUSED_DYNAMIC_BUFFER_, 0xD0000007u, "QUOR_ERR_UNUSED_DYNAMIC_BUFFER_"},
    {QUOR_ERR_NOT_QUOR35_PROTOCOL_, 0xD0000008u, "QUOR_ERR_NOT_QUOR35_PROTOCOL_"},
    {QUOR_ERR_UNKNOWN_, 0xFFFFFFFFu, "QUOR_ERR_UNKNOWN_"},
};

// Catches a row dropped or duplicated when the table is edited.
TEST(ErrorTest, TableHasThirtyRows) {
    // 29 listed codes (QUOR_ERR_NONE_ included) plus QUOR_ERR_UNKNOWN_.
    EXPECT_EQ(sizeof(error_table) / sizeof(error_table[0]), 30u);
}

TEST(ErrorTest, EveryConstantHasItsValueAndText) {
    for (const Error_row& row : error_table) {
        // SCOPED_TRACE adds the row's text to any failure inside this iteration.
        SCOPED_TRACE(row.text);
        // Casting to uint32_t compares bit patterns, so 0x80000001 matches even though as int32_t
        // it is negative.
        EXPECT_EQ(static_cast<uint32_t>(row.constant), row.value);
        EXPECT_STREQ(get_err_str(row.constant), row.text);
        EXPECT_STREQ(get_err_str(static_cast<Error>(row.value)), row.text);
    }
}

TEST(ErrorTest, FailureCodesHaveTheTopBitSet) {
    for (const Error_row& row : error_table) {
        SCOPED_TRACE(row.text);
        // QUOR_ERR_NONE_ is zero and is the only row without the top bit.
        if (row.constant == QUOR_ERR_NONE_) continue;
        // The top bit is the sign bit of int32_t, so every failure code is negative.
        EXPECT_LT(row.constant, 0);
        // Masking keeps the top four bits: 0xC0000005 gives 0xC0000000, while 0xFFFFFFFF gives
        // 0xF0000000 and passes only through its own clause.
        const uint32_t range = row.value & 0xF0000000u;
        EXPECT_TRUE(range == 0x80000000u || range == 0xC0000000u || range == 0xD0000000u ||
                    row.value == 0xFFFFFFFFu);
    }
}

TEST(ErrorTest, DistinctValues) {
    // emplace reports false in .second when the value is already present, and the failure names
    // the row that reused it.
    std::map<uint32_t, const char*> seen;
    for (const Error_row& row : error_table)
        EXPECT_TRUE(seen.emplace(row.value, row.text).second) << row.text;
}

TEST(ErrorTest, UnknownValues) {
    // -1 is 0xFFFFFFFF, QUOR_ERR_UNKNOWN_'s own value, so it reads back that text whether matched
    // or not.
    EXPECT_STREQ(get_err_str(-1), "QUOR_ERR_UNKNOWN_");
    // Each probe lies one past the last listed code of its range, or at the unlisted base
    // 0x80000000, so gaps map to the unknown text.
    EXPECT_STREQ(get_err_str(static_cast<Error>(0x80000008u)), "QUOR_ERR_UNKNOWN_");
    EXPECT_STREQ(get_err_str(static_cast<Error>(0xC000000Cu)), "QUOR_ERR_UNKNOWN_");
    EXPECT_STREQ(get_err_str(static_cast<Error>(0xD0000009u)), "QUOR_ERR_UNKNOWN_");
    EXPECT_STREQ(get_err_str(static_cast<Error>(0x80000000u)), "QUOR_ERR_UNKNOWN_");
    // Positive values, which no listed code uses, also give the unknown text.
    EXPECT_STREQ(get_err_str(1), "QUOR_ERR_UNKNOWN_");
    EXPECT_STREQ(get_err_str(0x7FFFFFFF), "QUOR_ERR_UNKNOWN_");
}

TEST(ErrorTest, TextIsStatic) {
    // Two calls return the same pointer, so the text is not built anew per call.
    const char* first = get_err_str(QUOR_ERR_BUSY_);
    const char* second = get_err_str(QUOR_ERR_BUSY_);
    EXPECT_EQ(first, second);
}

TEST(ErrorTest, LastErrorIsZeroOnAFreshThread) {
    // Seeded non-zero so that a thread which never wrote on_thread would fail the check.
    Error on_thread = 12345;
    // join before the read orders the thread's write before the check here.
    std::thread t([&] { on_thread = get_last_error(); });
    t.join();
    EXPECT_EQ(on_thread, QUOR_ERR_NONE_);
}

TEST(ErrorTest, LastErrorIsThreadLocal) {
    // Saved and restored so that later tests on this thread find the value they started with.
    const Error saved = g_last_error;
    g_last_error = QUOR_ERR_DISCONNECTED_TCP_;
    EXPECT_EQ(get_last_error(), QUOR_ERR_DISCONNECTED_TCP_);
    Error on_thread = 12345;
    // The new thread sees its own zero-initialized cell, not the value set on this one.
    std::thread t([&] { on_thread = get_last_error(); });
    t.join();
    EXPECT_EQ(on_thread, QUOR_ERR_NONE_) << "another thread's cell must not be seen";
    g_last_error = saved;
}

}  // namespace
