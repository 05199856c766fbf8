// Who owns a proxy's connection, on its own: the moves between the connecting, parked and
// established maps, and the records each move hands back to be destroyed.
#include <atomic>

#include <Quor/INet_Relay/client_records.hh>

#include <gtest/gtest.h>

namespace {

using Quor36::Address;

// The smallest record that Client_records is built on here. The tests give each record the stub
// address that the maps are keyed by, and they read and set its disowned flag directly.
struct Record {
    Address remote_addr;
    // Quor36::disown sets this flag. The last test shows that only the first call reports that it
    // did so.
    std::atomic<bool> b_disowned{false};
    explicit Record(Address _stub) : remote_addr(_stub) {}
};

using Records = Quor36::Client_records<Record>;

// Both addresses share one IP and differ only in port, so a record of c_other_stub never takes
// c_stub's map entry.
const Address c_stub(0x0100007F, 4000);
const Address c_other_stub(0x0100007F, 4001);

// Trace: first parks and displaces nothing, parking first again returns nullptr, and elsewhere
// goes under its own key. Then second replaces first and hands first back. After take_parked
// removes second, only elsewhere's entry is left, hence size 1.
TEST(Client_records_test, ParkingDisplacesOnlyAnotherRecordOfTheSameStub) {
    Records book;
    Record first(c_stub), second(c_stub), elsewhere(c_other_stub);
    EXPECT_EQ(book.park(&first), nullptr);
    EXPECT_EQ(book.park(&first), nullptr) << "a record does not displace itself";
    EXPECT_EQ(book.park(&elsewhere), nullptr);
    EXPECT_EQ(book.park(&second), &first) << "one parked record per stub address";
    EXPECT_EQ(book.connect_fail_map.at(c_stub), &second);
    EXPECT_EQ(book.take_parked(c_stub), &second);
    EXPECT_EQ(book.take_parked(c_stub), nullptr);
    EXPECT_EQ(book.connect_fail_map.size(), 1u);
}

// connect_ended removes the record's entry and returns true (it parks) only when the record is
// still owned. The second half shows that it removes an entry only if that entry points to this
// same record.
TEST(Client_records_test, ConnectEndsInParkingOnlyWhileOwned) {
    for (const bool disowned : {false, true}) {
        Records book;
        Record r(c_stub);
        book.connect_map[c_stub] = &r;
        r.b_disowned = disowned;
        EXPECT_EQ(book.connect_ended(&r), !disowned) << "disowned: " << disowned;
        EXPECT_TRUE(book.connect_map.empty());
        // A newer record of the same stub keeps its place.
        Record newer(c_stub);
        book.connect_map[c_stub] = &newer;
        book.connect_ended(&r);
        EXPECT_EQ(book.connect_map.at(c_stub), &newer);
    }
}

// establish refuses a disowned record. An owned one moves from connect_map to
// establish_client_map. lost returns true only for the record actually stored, and only once.
TEST(Client_records_test, GreetingEstablishesOnlyAnOwnedRecordAndOnlyItsOwnLossLetsGo) {
    Records book;
    Record gone(c_stub);
    book.connect_map[c_stub] = &gone;
    gone.b_disowned = true;
    EXPECT_FALSE(book.establish(&gone));
    EXPECT_TRUE(book.establish_client_map.empty()) << "a removed proxy's connection is never established";

    Record owned(c_stub);
    book.connect_map[c_stub] = &owned;
    ASSERT_TRUE(book.establish(&owned));
    EXPECT_TRUE(book.connect_map.empty());
    EXPECT_EQ(book.establish_client_map.at(c_stub), &owned);

    Record stranger(c_stub);
    EXPECT_FALSE(book.lost(&stranger)) << "another record of the same stub is not let go";
    EXPECT_TRUE(book.lost(&owned));
    EXPECT_FALSE(book.lost(&owned)) << "let go once";
    EXPECT_TRUE(book.establish_client_map.empty());
}

// disown is a free function and needs no Records.
TEST(Client_records_test, DisowningHappensOnce) {
    Record r(c_stub);
    EXPECT_TRUE(Quor36::disown(&r));
    EXPECT_TRUE(r.b_disowned);
    EXPECT_FALSE(Quor36::disown(&r));
}

}  // namespace
