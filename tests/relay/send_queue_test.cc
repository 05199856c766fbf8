// The backend-neutral send queue on its own: what one vectored write is given after every
// partial write, in pieces of a few bytes that split headers, payloads and the boundaries
// between them, and what leaves the queue when.
#include <algorithm>
#include <vector>

#include <Quor/INet_Relay/relay_settings.hh>
#include <Quor/INet_Relay/send_queue.hh>

#include "relay_harness.hh"
#include "support/leak_check.hh"

namespace relay_test {
namespace {

// Runs with the memory system from With_memory, as the tokens below need it; no relay is started.
class Send_queue_test : public quor_test::With_memory {};

// The wire bytes a token should give: its header, then payload_bytes bytes of its data when there
// are any.
Bytes bytes_of(Token _t) {
    const auto* h = reinterpret_cast<const uint8_t*>(_t.get_header_packet()->get_header());
    Bytes b(h, h + Packet::get_header_size());
    const size_t payload = Send_queue::payload_bytes(_t);
    const auto* d = static_cast<const uint8_t*>(_t.get_data());
    if (payload != 0) b.insert(b.end(), d, d + payload);
    return b;
}

TEST_F(Send_queue_test, PartialWritesAdvanceThroughHeadersAndPayloadsInOrder) {
    // Each step size cuts the stream in different places, inside headers, inside payloads and on
    // their boundaries; the largest takes everything left in one write, since advance is given
    // min(step, pending).
    for (size_t step : {size_t(1), size_t(7), size_t(19), size_t(20), size_t(21), size_t(57), size_t(4096)}) {
        Send_queue q;
        const Token messages[] = {make_message(EMsg::call, 1, 1, Bytes(37, 0xA1)),
                                  make_message(EMsg::call, 2, 2, Bytes{}),
                                  make_message(EMsg::call, 3, 3, Bytes{0x5C})};
        Bytes stream;
        for (const Token& t : messages) {
            const Bytes b = bytes_of(t);
            stream.insert(stream.end(), b.begin(), b.end());
            q.push(t);
        }
        // An empty token marks the end of the stream; gather never hands it out, and it stays
        // queued after the three messages have gone.
        q.push(Token{});  // the end of the stream: never gathered
        // queued_bytes counts each message's header and payload, and nothing for the end token.
        EXPECT_EQ(q.queued_bytes, stream.size());
        q.start_front();
        size_t sent = 0;
        std::vector<Msg_code> written;
        // Runs until the front is the end token, which has no header.
        while (q.send_queue.front().has_header()) {
            Bytes pending;
            const size_t gathered = q.gather([&](void* _base, size_t _len) {
                ASSERT_NE(_len, 0u) << "an empty piece";
                const auto* p = static_cast<const uint8_t*>(_base);
                pending.insert(pending.end(), p, p + _len);
            });
            // gather returns how many messages its pieces cover: 3 before any is done, 2 once the
            // first is written, and so on.
            EXPECT_EQ(gathered, 3 - written.size())
                << "step " << step << ": the end of the stream is never gathered";
            // The pieces must be exactly the unsent tail of the stream, so a write that stopped
            // inside a header or payload resumes at the next byte.
            ASSERT_EQ(pending, Bytes(stream.begin() + long(sent), stream.end()))
                << "step " << step << ", " << sent << " bytes sent";
            const size_t n = std::min(step, pending.size());
            // Called for each message that is fully written: the test frees it and sets up the
            // next front, because gather needs start_front first.
            q.advance(n, [&](Token _t) {
                written.push_back(_t.get_header_packet()->header.code);
                _t.free();
                if (!q.send_queue.empty()) q.start_front();
            });
            sent += n;
        }
        EXPECT_EQ(written, (std::vector<Msg_code>{1, 2, 3})) << "step " << step;
        EXPECT_EQ(q.queued_bytes, 0u);
        // The peak equals the whole stream, since all three messages were queued before anything
        // was sent.
        EXPECT_EQ(q.queued_peak, stream.size());
        EXPECT_EQ(q.send_queue.size(), 1u) << "the end of the stream stays for its writer";
        EXPECT_EQ(q.send_buf, nullptr);
    }
}

TEST_F(Send_queue_test, AnEmptyQueueTakesAnyMessageABusyOneUpToTheLimit) {
    Send_queue q;
    const size_t limit = g_relay_settings.send_queue_limit;
    // An empty queue takes any size, even one over the limit, so a message that large can still go
    // on its own.
    EXPECT_TRUE(q.fits(limit + 1)) << "a message larger than the limit could never go";
    Token big = make_message(EMsg::call, 1, 1, Bytes(64, 0));
    q.push(big);
    // After one message, exactly the room left up to the limit fits and one byte more does not.
    const size_t room = limit - q.queued_bytes;
    EXPECT_TRUE(q.fits(room));
    EXPECT_FALSE(q.fits(room + 1));
    token_queue_t taken;
    // take_all moves every token out and sets queued_bytes to 0; the test frees the taken token
    // itself, so no block is left.
    q.take_all(&taken);
    EXPECT_EQ(q.queued_bytes, 0u);
    ASSERT_EQ(taken.size(), 1u);
    taken.front().free();
}

}  // namespace
}  // namespace relay_test
