// History and the history keeper: entries are the very blocks kept by the pattern, shared by
// reference count and released exactly once. Every test runs on a fresh allocator that fails
// the test if a block outlives it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Quor/History/history_keeper.hh>
#include <Quor/History/letter_case.hh>
#include <Quor/Memory/quor_memory.hh>
#include <Quor/struct/packet.hh>
#include <Quor36/quor_history.hh>

#include "support/leak_check.hh"

namespace {

using namespace Quor36;

constexpr double c_infinite_seconds = 4290772992.0;  // what the infinite limit reads back as

// Fills the leading record with a local-host source, the clock in nanoseconds and the limit in
// seconds, then a header whose size field is the byte count; the other header fields are the same
// for every entry.
void fill_record(Packet* _record, const std::string& _bytes, double _limit, Clock _clock) {
    _record->initialize_packet(QUOR_LOCAL_HOST_, vd_clock_t(std::chrono::nanoseconds(_clock)), _limit);
    _record->initialize_header(Pksize(_bytes.size()), 7, EMsg::command_tcp, 0x0102, 0);
}

// A message as a receiver keeps it: a header block, and a data block when it has a payload.
Token received(const std::string& _bytes, double _limit = 0.5, Clock _clock = 1000) {
    Token t;
    // EXPECT rather than ASSERT, since ASSERT cannot return from a function that returns a value;
    // a failed allocation is reported and the test goes on.
    EXPECT_EQ(t.alloc_header(), QUOR_ERR_NONE_);
    fill_record(t.get_header_packet(), _bytes, _limit, _clock);
    // An empty payload leaves data_mm unset, which is how an entry with a null buffer is made.
    if (!_bytes.empty()) {
        EXPECT_EQ(t.alloc_data(_bytes.size()), QUOR_ERR_NONE_);
        std::memcpy(t.get_data(), _bytes.data(), _bytes.size());
    }
    return t;
}

// A message as a sender keeps it: one data block that carries both references, its leading
// record being the template of what was sent. Allocated a little larger than posted, as a
// lent buffer is.
Token sent(const std::string& _bytes, double _limit = 0.5, Clock _clock = 2000) {
    mm_t mm = 0;
    // Eight spare bytes make the block larger than the posted size, so history must report the
    // size from the record, not the block.
    EXPECT_EQ(eproc_alloc_data(&mm, _bytes.size() + 8), QUOR_ERR_NONE_);
    fill_record(get_header(mm), _bytes, _limit, _clock);
    std::memcpy(get_data(mm), _bytes.data(), _bytes.size());
    // The second reference covers the second handle, so header_mm and data_mm each own one
    // reference to the one block.
    safe_add_ref_mm(mm);
    Token t;
    t.header_mm = t.data_mm = mm;
    return t;
}

ref_count_t refs(mm_t _mm) {
    return gp_memory->get_ref(_mm);
}

// A null buffer reads as the empty string, so here an entry without payload looks like one of size
// zero.
std::string bytes_of(const THistory_elem<void>& _e) {
    return _e.buffer_ == nullptr ? std::string() : std::string(static_cast<const char*>(_e.buffer_), _e.size);
}

// What indexing yields for an empty history or past its end: a null buffer and zeros.
void expect_zeros(const THistory_elem<void>& _e) {
    EXPECT_EQ(_e.buffer_, nullptr);
    EXPECT_EQ(_e.size, 0u);
    EXPECT_EQ(_e.interval, 0.0);
    EXPECT_EQ(_e.clock, 0u);
}

class HistoryTest : public quor_test::With_memory {};

TEST_F(HistoryTest, HoldingNothingAndAnEmptyHolder) {
    History none;
    History null_holder(nullptr);
    // A default History and one built from nullptr behave alike: false as a bool, empty, and index
    // 0 gives zeros rather than failing.
    for (History* h : {&none, &null_holder}) {
        EXPECT_FALSE(bool(*h));
        EXPECT_TRUE(h->empty());
        EXPECT_EQ(h->size(), 0u);
        expect_zeros((*h)[0]);
        History copy(*h);
        EXPECT_FALSE(bool(copy)) << "a copy of nothing holds nothing";
        h->clear();
        EXPECT_FALSE(bool(*h));
    }

    History_keeper keeper(4);
    // see returns a holder even when the keeper has nothing, so bool tells whether a holder is
    // present, not whether it has entries.
    History empty_holder(keeper.see(3));
    EXPECT_TRUE(bool(empty_holder));
    EXPECT_TRUE(empty_holder.empty());
    expect_zeros(empty_holder[0]);
    History copy(empty_holder);
    EXPECT_TRUE(bool(copy)) << "a copy of an empty holder is an empty holder";
}

TEST_F(HistoryTest, EntriesAreTheKeptBlocksNewestFirst) {
    History_keeper keeper(5);
    std::vector<Token> tokens = {received("one", 0.5, 11), received("", 0.25, 12), sent("three", 0.5, 13),
                                 received("four", 4294967295.0, 14), received("five", 0.125, 15)};
    for (Token t : tokens)
        keeper.push(t);

    // see(3) takes the three newest of five pushes, with index 0 the last pushed.
    History h(keeper.see(3));
    ASSERT_EQ(h.size(), 3u);
    EXPECT_FALSE(h.empty());

    THistory_elem<void> newest = h[0];
    EXPECT_EQ(bytes_of(newest), "five");
    EXPECT_EQ(newest.buffer_, get_data(tokens[4].data_mm)) << "the kept block itself, not a copy";
    EXPECT_EQ(newest.interval, 0.125);
    EXPECT_EQ(newest.clock, 15u);

    // A limit of 4294967295 seconds reads back as c_infinite_seconds, not the value pushed.
    THistory_elem<void> infinite = h[1];
    EXPECT_EQ(bytes_of(infinite), "four");
    EXPECT_EQ(infinite.interval, c_infinite_seconds);

    THistory_elem<void> from_sender = h[2];
    EXPECT_EQ(from_sender.size, 5u) << "the posted size, not the size of the block";
    EXPECT_EQ(bytes_of(from_sender), "three");
    EXPECT_EQ(from_sender.buffer_, get_data(tokens[2].data_mm));
    EXPECT_EQ(from_sender.clock, 13u);

    // Any index at or past size gives the zero element, even far out of range.
    expect_zeros(h[3]);
    expect_zeros(h[1000]);

    // Asking for more than the keeper holds returns all five.
    History all(keeper.see(100));
    ASSERT_EQ(all.size(), 5u);
    // The second push had no payload: its buffer is null, yet its limit and clock still come
    // through.
    THistory_elem<void> size_zero = all[3];
    EXPECT_EQ(size_zero.buffer_, nullptr);
    EXPECT_EQ(size_zero.size, 0u);
    EXPECT_EQ(size_zero.interval, 0.25);
    EXPECT_EQ(size_zero.clock, 12u);
    EXPECT_EQ(bytes_of(all[4]), "one");
}

TEST_F(HistoryTest, CopyOutlivesTheOriginalAndTheKeeper) {
    Token a = received("alpha");
    Token b = sent("beta");
    auto keeper = std::make_unique<History_keeper>(2);
    keeper->push(a);
    keeper->push(b);

    auto original = std::make_unique<History>(keeper->see(2));
    EXPECT_EQ(refs(a.header_mm), 2u);
    EXPECT_EQ(refs(a.data_mm), 2u);
    EXPECT_EQ(refs(b.data_mm), 4u) << "both halves of a sent entry are the same block";

    History copy(*original);
    // A copy adds one reference per held handle: a's header goes 2 to 3, and b's shared block
    // gains two, 4 to 6.
    EXPECT_EQ(refs(a.header_mm), 3u);
    EXPECT_EQ(refs(b.data_mm), 6u);
    original.reset();
    keeper.reset();
    // Dropping the original and the keeper takes one reference from each of a's blocks and two
    // from b's shared block, 6 to 2.
    EXPECT_EQ(refs(a.header_mm), 1u);
    EXPECT_EQ(refs(a.data_mm), 1u);
    EXPECT_EQ(refs(b.data_mm), 2u);
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(bytes_of(copy[0]), "beta");
    EXPECT_EQ(bytes_of(copy[1]), "alpha");

    History moved(std::move(copy));
    // The moved-from History is left without a holder, so it converts to false.
    EXPECT_FALSE(bool(copy));
    EXPECT_EQ(bytes_of(moved[1]), "alpha");
    EXPECT_EQ(refs(a.data_mm), 1u) << "a move takes the holder without new references";
    // The fixture fails the test unless the last holder released every block.
}

TEST_F(HistoryTest, AssignmentReleasesWhatWasHeldBefore) {
    Token a = received("a");
    Token b = received("b");
    History_keeper keeper(2);
    keeper.push(a);
    keeper.push(b);

    History h(keeper.see(2));
    EXPECT_EQ(refs(a.data_mm), 2u);
    EXPECT_EQ(refs(b.data_mm), 2u);

    // The old holder is released when the new one is taken: a drops back to 1.
    h = keeper.see(1);  // b only
    EXPECT_EQ(refs(a.header_mm), 1u) << "the earlier entries went back to the keeper's count";
    EXPECT_EQ(refs(a.data_mm), 1u);
    EXPECT_EQ(refs(b.data_mm), 2u);

    Letter_case_ owned = keeper.see(2);
    h = owned;
    EXPECT_EQ(refs(b.data_mm), 2u);
    h = owned;  // the holder it already owns
    EXPECT_EQ(h.size(), 2u);
    // Re-assigning the holder h already owns leaves a at 2, neither released nor counted twice.
    EXPECT_EQ(refs(a.data_mm), 2u);

    History& self = h;
    // Self-assignment must not release before re-taking, or h would be left pointing at freed
    // blocks.
    h = self;
    EXPECT_EQ(h.size(), 2u);
    EXPECT_EQ(refs(a.data_mm), 2u);
    EXPECT_EQ(bytes_of(h[1]), "a");

    History other(keeper.see(1));
    // Sharing other's one-entry holder drops a to 1 and raises b to 3.
    h = other;
    EXPECT_EQ(refs(a.data_mm), 1u);
    EXPECT_EQ(refs(b.data_mm), 3u);
    // An empty History and nullptr both release, leaving each of b's blocks at one reference.
    h = History();
    other = nullptr;
    EXPECT_EQ(refs(b.data_mm), 1u);
    EXPECT_EQ(refs(b.header_mm), 1u);
}

class KeeperTest : public quor_test::With_memory {};

TEST_F(KeeperTest, KeepsAtMostItsSize) {
    struct Case {
        size_t size;
        int pushes;
        size_t kept;
    };
    // Size 0 keeps nothing, size 1 keeps the newest, and 1000 with 50 pushes keeps all 50.
    for (Case c : {Case{0, 3, 0}, Case{1, 3, 1}, Case{1000, 50, 50}}) {
        SCOPED_TRACE(c.size);
        History_keeper keeper(c.size);
        std::vector<Token> pushed;
        for (int i = 0; i < c.pushes; ++i) {
            pushed.push_back(received(std::to_string(i)));
            keeper.push(pushed.back());
        }
        EXPECT_EQ(keeper.count(), c.kept);
        // Each kept received entry is two live blocks, its header and its data.
        EXPECT_EQ(get_live_block_count(), 2 * c.kept) << "what is not kept is released at once";
        History h(keeper.see(c.kept + 10));
        ASSERT_EQ(h.size(), c.kept);
        for (size_t i = 0; i < c.kept; ++i)
            EXPECT_EQ(bytes_of(h[unsigned(i)]), std::to_string(c.pushes - 1 - int(i)));
    }
}

TEST_F(KeeperTest, SmallerSizeTrimsOnlyAtTheNextPush) {
    History_keeper keeper(5);
    for (int i = 0; i < 5; ++i)
        keeper.push(received(std::to_string(i)));
    // set_size does not trim by itself; count stays 5 until the next push, which keeps only the
    // two newest.
    keeper.set_size(2);
    EXPECT_EQ(keeper.count(), 5u);
    keeper.push(received("5"));
    EXPECT_EQ(keeper.count(), 2u);
    // The two kept entries at two blocks each.
    EXPECT_EQ(get_live_block_count(), 4u);
    History h(keeper.see(5));
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(bytes_of(h[0]), "5");
    EXPECT_EQ(bytes_of(h[1]), "4");

    keeper.set_size(0);
    EXPECT_EQ(keeper.count(), 2u);
    // With size 0 the push keeps nothing; the four live blocks are the two received entries that h
    // holds.
    keeper.push(sent("6"));
    EXPECT_EQ(keeper.count(), 0u);
    EXPECT_EQ(get_live_block_count(), 4u) << "only the History still holds the two entries";
}

TEST_F(KeeperTest, ClearReleasesOnceWhileHistoriesKeepTheirEntries) {
    History_keeper keeper(3);
    Token a = received("a");
    Token s = sent("s");
    keeper.push(a);
    keeper.push(s);
    History h(keeper.see(2));
    // clear drops the keeper's references once; h keeps its own, so a's data is back to 1 and s's
    // shared block to 2.
    keeper.clear();
    EXPECT_EQ(keeper.count(), 0u);
    EXPECT_EQ(refs(a.data_mm), 1u);
    EXPECT_EQ(refs(s.data_mm), 2u);
    keeper.clear();  // nothing left to release twice
    EXPECT_EQ(refs(a.header_mm), 1u);
    EXPECT_EQ(bytes_of(h[0]), "s");
    EXPECT_EQ(bytes_of(h[1]), "a");
    // After a clear, see still returns a holder that is true yet empty.
    History empty(keeper.see(2));
    EXPECT_TRUE(bool(empty));
    EXPECT_TRUE(empty.empty());
}

// Pushing, trimming, reading and releasing on several threads at once: every reference is
// taken before the keeper can drop its own, and the fixture sees every block released.
TEST_F(KeeperTest, ConcurrentPushSeeAndClear) {
    // Two writers, one pushing received entries and one sent ones, each clearing every 500 pushes,
    // race two readers that take and copy histories; wrong bytes would show a block freed or
    // reused while held.
    History_keeper keeper(4);
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 2000; ++i) {
                keeper.push(w == 0 ? received("0123456789") : sent("0123456789"));
                if (i % 500 == 0) keeper.clear();
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                History h(keeper.see(3));
                History copy(h);
                for (unsigned k = 0; k < copy.size(); ++k) {
                    if (bytes_of(copy[k]) != "0123456789") bad = true;
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(bad);
    // The last clear releases what the keeper still holds, before the fixture checks for blocks
    // left alive.
    keeper.clear();
}

}  // namespace
