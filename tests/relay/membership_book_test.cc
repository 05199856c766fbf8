// The counting of multicast memberships on its own: the socket joins for the first user only,
// a refused join counts no one, it leaves with the last user, and a reopened port's socket
// joins again what is still counted.
#include <cerrno>
#include <vector>

#include <Quor/INet_Relay/membership_book.hh>

#include <gtest/gtest.h>

namespace {

using Quor36::Error;
using Quor36::Membership;
using Quor36::Membership_book;
using Quor36::QUOR_ERR_NONE_;

// c_a_other_source differs from c_a only in its last field, and c_b_other_port only in its port,
// so the book counts each of the three apart.
constexpr Membership c_a{4000, 0xE1000001, 0x7F000001, 0x0A000001};
constexpr Membership c_a_other_source{4000, 0xE1000001, 0x7F000001, 0x0A000002};
constexpr Membership c_b_other_port{4001, 0xE1000001, 0x7F000001, 0x0A000001};

TEST(Membership_book_test, JoinsForTheFirstUserAndLeavesWithTheLast) {
    Membership_book book;
    int joins = 0;
    // The book calls this join only when a membership gains its first user, so joins counts how
    // many times the socket would actually join.
    auto join = [&] {
        ++joins;
        return Error(QUOR_ERR_NONE_);
    };
    // Three adds of c_a and one of c_a_other_source give joins == 2, one for the first add of
    // each; the second and third adds of c_a only raise its count to 3.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(book.add(c_a, join), QUOR_ERR_NONE_);
    ASSERT_EQ(book.add(c_a_other_source, join), QUOR_ERR_NONE_);
    EXPECT_EQ(joins, 2) << "one join per (port, group, interface, source)";
    EXPECT_EQ(book.users(c_a), 3u);
    EXPECT_EQ(book.users(c_a_other_source), 1u);
    EXPECT_EQ(book.users(c_b_other_port), 0u);

    // remove reports true only for the call that drops the count to zero, here the third of c_a's
    // three users.
    const bool last[] = {false, false, true};
    for (bool expected : last)
        EXPECT_EQ(book.remove(c_a), expected);
    EXPECT_FALSE(book.remove(c_a)) << "a membership no longer counted is not left twice";
    EXPECT_FALSE(book.remove(c_b_other_port));
    EXPECT_EQ(book.users(c_a), 0u);
    EXPECT_EQ(book.users(c_a_other_source), 1u);
}

TEST(Membership_book_test, RefusedJoinCountsNoOneAndIsTriedAgainByTheNextUser) {
    Membership_book book;
    // add hands the join's error back unchanged and leaves the count at 0, so the next add of c_a
    // still counts as the first user and calls join again.
    const Error refused = ENOBUFS;  // the host's limit of memberships
    EXPECT_EQ(book.add(c_a, [&] { return refused; }), refused);
    EXPECT_EQ(book.users(c_a), 0u);
    int joins = 0;
    EXPECT_EQ(book.add(c_a,
                       [&] {
                           ++joins;
                           return Error(QUOR_ERR_NONE_);
                       }),
              QUOR_ERR_NONE_);
    EXPECT_EQ(joins, 1);
    EXPECT_EQ(book.users(c_a), 1u);
}

TEST(Membership_book_test, ReopenedPortRejoinsOnlyItsOwnMemberships) {
    Membership_book book;
    auto join = [] { return Error(QUOR_ERR_NONE_); };
    // c_a is added twice but each_of_port yields it once, and c_b_other_port lies on another port,
    // which leaves 2 memberships for c_a.port.
    for (const Membership& m : {c_a, c_a, c_a_other_source, c_b_other_port})
        ASSERT_EQ(book.add(m, join), QUOR_ERR_NONE_);
    std::vector<Membership> rejoined;
    book.each_of_port(c_a.port, [&](const Membership& _m) { rejoined.push_back(_m); });
    ASSERT_EQ(rejoined.size(), 2u) << "each membership once, whatever its count";
    for (const Membership& m : rejoined)
        EXPECT_EQ(m.port, c_a.port);
    // Neither orders before the other only when they are equal, so this shows that the two yielded
    // memberships are distinct.
    EXPECT_TRUE(rejoined[0] < rejoined[1] || rejoined[1] < rejoined[0]);
    // clear drops every count, so the reopened port has nothing to rejoin and the other port's
    // count is 0 as well.
    book.clear();
    rejoined.clear();
    book.each_of_port(c_a.port, [&](const Membership& _m) { rejoined.push_back(_m); });
    EXPECT_TRUE(rejoined.empty());
    EXPECT_EQ(book.users(c_b_other_port), 0u);
}

}  // namespace
