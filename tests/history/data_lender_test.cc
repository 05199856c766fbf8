// Lending a buffer and posting it as the current data: the errors that leave the buffer lent,
// the wait of a second thread, and teardown while a buffer is still lent. Every test runs on a
// fresh allocator that fails the test if a block outlives it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <Quor/Memory/quor_memory.hh>
#include <Quor/SDK/Sync/data_lender.hh>
#include <Quor/struct/packet.hh>

#include "support/leak_check.hh"

namespace {

using namespace Quor36;

constexpr auto c_generous = std::chrono::seconds(10);

Packet template_packet(double _limit) {
    Packet p;
    p.initialize_packet(QUOR_LOCAL_HOST_, vd_clock_t(std::chrono::nanoseconds(42)), _limit);
    p.initialize_header(0, 0, EMsg::command_tcp, 0x0203, 0);
    return p;
}

std::string current_bytes(const Data_lender& _lender) {
    mm_t mm = _lender.acquire_current();
    if (mm == 0) return "<none>";
    std::string s(reinterpret_cast<const char*>(get_data(mm)), get_header(mm)->get_data_size());
    safe_free_mm(&mm);
    return s;
}

class LenderTest : public quor_test::With_memory {};

TEST_F(LenderTest, OneBufferPerThreadUntilPostedOrCancelled) {
    Data_lender lender;
    void* first = lender.get(8);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(lender.get(8), nullptr) << "the owner asking again must not wait for itself";
    EXPECT_EQ(get_live_block_count(), 1u);
    lender.cancel();
    EXPECT_EQ(get_live_block_count(), 0u);
    lender.cancel();  // nothing lent: nothing happens
    EXPECT_EQ(current_bytes(lender), "<none>") << "a cancelled buffer never becomes current";
    ASSERT_NE(lender.get(0), nullptr) << "a zero-size buffer is lent too";
    EXPECT_EQ(lender.post(0, template_packet(1.0)), QUOR_ERR_NONE_);
    EXPECT_EQ(current_bytes(lender), "");
}

TEST_F(LenderTest, PostErrorsLeaveTheBufferLent) {
    Data_lender lender;
    EXPECT_EQ(lender.post(4, template_packet(1.0)), QUOR_ERR_DONT_GET_);

    char* buffer = static_cast<char*>(lender.get(8));
    ASSERT_NE(buffer, nullptr);
    std::memcpy(buffer, "abcdefgh", 8);
    EXPECT_EQ(lender.post(9, template_packet(1.0)), QUOR_ERR_TOO_BIG_SIZE_);
    EXPECT_EQ(current_bytes(lender), "<none>");
    EXPECT_EQ(lender.get(8), nullptr) << "still lent after the refused post";

    std::async(std::launch::async, [&] {
        EXPECT_EQ(lender.post(8, template_packet(1.0)), QUOR_ERR_DONT_GET_) << "not this thread's buffer";
        lender.cancel();  // not this thread's buffer either
    }).get();

    EXPECT_EQ(lender.post(5, template_packet(0.5)), QUOR_ERR_NONE_);
    EXPECT_EQ(current_bytes(lender), "abcde");
    EXPECT_EQ(lender.post(5, template_packet(0.5)), QUOR_ERR_DONT_GET_) << "posted once only";

    mm_t mm = lender.acquire_current();
    ASSERT_NE(mm, 0u);
    const Packet* record = get_header(mm);
    EXPECT_EQ(static_cast<void*>(get_data(mm)), static_cast<void*>(buffer)) << "posted without a copy";
    EXPECT_EQ(record->header.type, EMsg::command_tcp);
    EXPECT_EQ(record->header.code, 0x0203);
    EXPECT_EQ(record->header.limit.get_time(), 0.5);
    EXPECT_EQ(record->arrival_cpu_clock_counter.time_since_epoch().count(), 42);
    EXPECT_EQ(gp_memory->get_ref(mm), 2u);
    safe_free_mm(&mm);
}

TEST_F(LenderTest, PostReplacesTheCurrentDataAndWriteCopies) {
    Data_lender lender;
    EXPECT_EQ(lender.write("first", 5, template_packet(1.0)), QUOR_ERR_NONE_);
    mm_t held = lender.acquire_current();
    EXPECT_EQ(lender.write("second", 6, template_packet(1.0)), QUOR_ERR_NONE_);
    EXPECT_EQ(current_bytes(lender), "second");
    EXPECT_EQ(gp_memory->get_ref(held), 1u) << "the lender let go of the earlier block";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(get_data(held)), 5), "first");
    safe_free_mm(&held);
    EXPECT_EQ(get_live_block_count(), 1u);

    EXPECT_EQ(lender.write(nullptr, 6, template_packet(1.0)), QUOR_ERR_NONE_);
    EXPECT_EQ(current_bytes(lender), "") << "no bytes to copy: an empty post";

    ASSERT_NE(lender.get(4), nullptr);
    EXPECT_EQ(lender.write("x", 1, template_packet(1.0)), QUOR_ERR_EMPTY_QUOR_MEMORY_)
        << "the thread already holds a lent buffer";
    lender.cancel();
}

TEST_F(LenderTest, AnotherThreadWaitsUntilTheBufferIsPosted) {
    Data_lender lender;
    char* mine = static_cast<char*>(lender.get(4));
    ASSERT_NE(mine, nullptr);

    std::atomic<bool> returned{false};
    auto other = std::async(std::launch::async, [&] {
        void* theirs = lender.get(4);
        returned = true;
        if (theirs == nullptr) return std::string("null");
        std::memcpy(theirs, "them", 4);
        EXPECT_EQ(lender.post(4, template_packet(1.0)), QUOR_ERR_NONE_);
        return std::string("posted");
    });
    // Not a timing condition: a get that wrongly returns at once would show up here.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned) << "get must wait while another thread holds the buffer";

    std::memcpy(mine, "mine", 4);
    EXPECT_EQ(lender.post(4, template_packet(1.0)), QUOR_ERR_NONE_);
    ASSERT_EQ(other.wait_for(c_generous), std::future_status::ready);
    EXPECT_EQ(other.get(), "posted");
    EXPECT_EQ(current_bytes(lender), "them");
}

// Teardown never waits for the application: the waiting get gives up, the owner's buffer is
// taken away without being freed under it, and nothing leaks.
TEST_F(LenderTest, RevokeWithABufferStillLentDoesNotWait) {
    Data_lender lender;
    ASSERT_EQ(lender.write("old", 3, template_packet(1.0)), QUOR_ERR_NONE_);

    std::promise<char*> lent;
    std::promise<void> go_on;
    auto owner = std::async(std::launch::async, [&] {
        char* buffer = static_cast<char*>(lender.get(16));
        lent.set_value(buffer);
        go_on.get_future().wait();
        std::memcpy(buffer, "still writable", 14);  // after the revoke: must still be memory
        return lender.post(14, template_packet(1.0));
    });
    char* buffer = lent.get_future().get();
    ASSERT_NE(buffer, nullptr);

    auto waiter = std::async(std::launch::async, [&] { return lender.get(4); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets it reach its wait, if it can

    lender.revoke();
    ASSERT_EQ(waiter.wait_for(c_generous), std::future_status::ready);
    EXPECT_EQ(waiter.get(), nullptr) << "a get waiting across the teardown gives up";
    EXPECT_EQ(current_bytes(lender), "<none>") << "the current data went with the teardown";
    EXPECT_EQ(get_live_block_count(), 1u) << "the revoked buffer lives until its owner lets go";

    go_on.set_value();
    ASSERT_EQ(owner.wait_for(c_generous), std::future_status::ready);
    EXPECT_EQ(owner.get(), QUOR_ERR_DONT_GET_);
    EXPECT_EQ(get_live_block_count(), 0u);
    EXPECT_EQ(current_bytes(lender), "<none>");

    ASSERT_NE(lender.get(2), nullptr) << "lending works again after a teardown";
    lender.cancel();
}

TEST_F(LenderTest, DestroyedWithBuffersLentAndRevokedReleasesThem) {
    auto lender = std::make_unique<Data_lender>();
    ASSERT_EQ(lender->write("cur", 3, template_packet(1.0)), QUOR_ERR_NONE_);
    std::async(std::launch::async, [&] {
        ASSERT_NE(lender->get(8), nullptr);
        lender->revoke();  // this thread's buffer becomes a revoked one it never claims
        ASSERT_NE(lender->get(8), nullptr) << "after a teardown the thread may borrow again";
        EXPECT_EQ(get_live_block_count(), 1u) << "its abandoned buffer went at its next get";
        lender->revoke();
    }).get();
    ASSERT_NE(lender->get(8), nullptr);  // and one still lent to this thread, never posted
    EXPECT_EQ(get_live_block_count(), 2u);
    lender.reset();
    // The fixture fails the test if either block survived the lender.
}

}  // namespace
