// The owning side of command and information on its own: sends numbered in order, every send
// and every history entry sharing the posted block, the gate, history sizes, the periodic
// sender, and the teardown. Every test runs on a fresh allocator that fails the test if a
// block outlives it; the live-block count shows when blocks go.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Quor/Memory/quor_memory.hh>
#include <Quor/SDK/Sync/sync_source.hh>
#include <Quor36/quor_history.hh>

#include "support/leak_check.hh"

namespace {

using namespace Quor36;

constexpr Msg_code c_code = 0x0203;

// A source whose publications are kept as a connection would keep them until they leave.
struct Kept_source {
    std::mutex mutex;
    std::vector<Token> sent;
    bool open = true;
    Sync_source source{[this] { return open; },
                       [this](const Sync_source::Publication& _p) {
                           Token t = Sync_source::message_of(_p, EMsg::command_tcp, QUOR_LOCAL_HOST_, true);
                           std::lock_guard<std::mutex> lock(mutex);
                           sent.push_back(t);
                           return QUOR_ERR_NONE_;
                       }};

    ~Kept_source() { release_sent(); }
    void release_sent() {
        std::lock_guard<std::mutex> lock(mutex);
        for (Token& t : sent)
            t.free();
        sent.clear();
    }
    size_t sent_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent.size();
    }
    // get, copy, post with the template a pattern builds, and sync as on_post does.
    Error post(const std::string& _bytes) {
        void* buffer = source.get(Pksize(_bytes.size()));
        if (buffer == nullptr) return QUOR_ERR_EMPTY_QUOR_MEMORY_;
        std::memcpy(buffer, _bytes.data(), _bytes.size());
        Packet command;
        command.initialize_packet(QUOR_LOCAL_HOST_, Vandrel::vd_clock(), source.template_limit());
        command.initialize_header(Pksize(_bytes.size()), 0, EMsg::command_tcp, c_code, 0);
        const Error posted = source.post(Pksize(_bytes.size()), command);
        if (posted != QUOR_ERR_NONE_) return posted;
        return source.sync();
    }
};

std::vector<std::string> payloads(const History& _history) {
    std::vector<std::string> out;
    for (unsigned i = 0; i < _history.size(); ++i)
        out.emplace_back(static_cast<const char*>(_history[i].buffer_), _history[i].size);
    return out;
}

class SyncSourceTest : public quor_test::With_memory {};

TEST_F(SyncSourceTest, SendsAndEntriesShareThePostedBlockUntilTheLastHistoryGoes) {
    const size_t before = get_live_block_count();
    History held, copy;
    {
        Kept_source k;
        k.source.set_history_size(3);
        for (const char* c : {"c1", "c2", "c3", "c4", "c5"})
            ASSERT_EQ(k.post(c), QUOR_ERR_NONE_);
        ASSERT_EQ(k.sent_count(), 5u);
        for (size_t i = 0; i < 5; ++i) {
            const Token& t = k.sent[i];
            const Packet& pkt = *t.get_header_packet();
            EXPECT_EQ(pkt.header.num, Msg_num(i + 1)) << "numbered in the order sent";
            EXPECT_EQ(pkt.header.code, c_code);
            EXPECT_EQ(pkt.header.size, 2u);
            EXPECT_TRUE(pkt.header.limit.is_infinite()) << "posted data never expires";
            EXPECT_EQ(get_header(t.data_mm)->header.num, 0) << "the template is never written";
        }
        held = k.source.see(10);
        EXPECT_EQ(payloads(held), (std::vector<std::string>{"c5", "c4", "c3"})) << "newest first, three kept";
        EXPECT_EQ(held[0].buffer_, static_cast<void*>(get_data(k.sent[4].data_mm))) << "no copy is sent";
        EXPECT_EQ(held[3].buffer_, nullptr);
        copy = held;

        // The teardown lets go of the current data and the history; nothing is sent any more.
        k.source.release_kept();
        EXPECT_EQ(k.source.sync(), QUOR_ERR_NOT_EXIST_SYNC_DATA_);
        EXPECT_TRUE(History(k.source.see(10)).empty());
        k.release_sent();
    }
    EXPECT_GT(get_live_block_count(), before) << "entries handed out outlive the source";
    held.clear();
    EXPECT_EQ(payloads(copy), (std::vector<std::string>{"c5", "c4", "c3"}));
    copy.clear();
    EXPECT_EQ(get_live_block_count(), before);
}

TEST_F(SyncSourceTest, HistorySizesAndTheGate) {
    Kept_source k;
    EXPECT_EQ(k.source.sync(), QUOR_ERR_NOT_EXIST_SYNC_DATA_) << "nothing posted";
    k.open = false;
    ASSERT_EQ(k.post("shut"), QUOR_ERR_NOT_EXIST_SYNC_DATA_);
    EXPECT_EQ(k.sent_count(), 0u);
    EXPECT_TRUE(History(k.source.see(5)).empty()) << "a send the gate stopped was recorded";
    k.open = true;

    struct Case {
        size_t size;
        int sends;
        size_t kept;
    };
    const Case cases[] = {{0, 3, 0}, {1, 3, 1}, {1000, 1200, 1000}};
    for (const Case& c : cases) {
        k.source.set_history_size(c.size);
        for (int i = 0; i < c.sends; ++i)
            ASSERT_EQ(k.source.sync(), QUOR_ERR_NONE_);
        EXPECT_EQ(History(k.source.see(5000)).size(), c.kept) << "size " << c.size;
    }
    const History all(k.source.see(5000));
    EXPECT_EQ(all[0].buffer_, all[999].buffer_) << "every resend refers to the one block";
    EXPECT_EQ(k.sent_count(), 1206u);
    EXPECT_EQ(k.sent.back().get_header_packet()->header.num, Msg_num(1206)) << "a shut gate did not count";
    k.release_sent();
    k.source.set_history_size(0);
    ASSERT_EQ(k.source.sync(), QUOR_ERR_NONE_);
    EXPECT_TRUE(History(k.source.see(5)).empty());
}

TEST_F(SyncSourceTest, PeriodicSendsStopBeforeTheSourceGoes) {
    Kept_source k;
    k.source.set_model(true, on_timer, -1.0);
    EXPECT_EQ(k.source.model(), on_post) << "an interval that is not positive changes nothing";
    k.source.set_model(false, on_timer, 0.005);
    k.source.join_stopped();
    EXPECT_EQ(k.source.template_limit(), 0.005);
    ASSERT_EQ(k.post("tick"), QUOR_ERR_NONE_);  // sent at once here; the timer sends it again
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (k.sent_count() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(k.sent_count(), 5u);
    const Packet& tick = *k.sent[1].get_header_packet();
    EXPECT_NEAR(tick.header.limit.get_time(), 0.005, 0.0001) << "the interval plus a microsecond per byte";
    k.source.stop_sending();
    const size_t stopped = k.sent_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(k.sent_count(), stopped) << "a send after stop_sending returned";

    // Back to on_post after a new schedule: stopped at once, joined without a lock.
    k.source.set_model(true, on_timer, 0.005);
    k.source.set_model(true, on_post, 0.005);
    k.source.join_stopped();
    const size_t posted = k.sent_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(k.sent_count(), posted);
    EXPECT_EQ(k.source.template_limit(), Sync_source::c_post_interval);
}

}  // namespace
