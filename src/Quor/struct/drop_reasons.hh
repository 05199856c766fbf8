// Why a message was dropped: the one list of reasons, and the counters every drop goes to.
//
// A drop is a message that reached this process (or was handed to it for sending) and will not
// arrive where it was going. Each place that drops one counts it once, through note_drop, with
// the reason that made it drop it: in the counters of the connection or socket it concerns
// when there is one, and always in the counters of the process. A message that belongs to a
// stub or proxy of this process is counted through note_message_drop (traffic_counters.hh)
// instead, which adds it to its code's row in the same call. Counting is a relaxed atomic
// addition per counter; no lock is taken, so it is cheap on every path that drops.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Quor36 {

// X(name, text): every reason, in the order of its counter.
#define QUOR_DROP_REASONS(X)                                                                      \
    X(malformed, "malformed (bad header, version, size or gate port)")                            \
    X(unrouted, "unrouted (no object, wrong side or type no object handles)")                     \
    X(expired, "expired (its time limit ran out before it was handled or answered)")              \
    X(admission_refused, "refused at admission (the queue holds more than its kind's threshold)") \
    X(send_queue_full, "send queue full")                                                         \
    X(recv_backlog_full, "receive backlog full (datagrams)")                                      \
    X(no_memory, "no memory for its payload")                                                     \
    X(disowned, "its connection was given up by its stub or proxy")                               \
    X(failed_send, "the system refused to send it")                                               \
    X(overtaken, "overtaken by a newer publication")                                              \
    X(not_allowed, "from a network not served (allow-list or interface choice)")                  \
    X(ack_list_overflow, "its acknowledgement was no longer awaited (the list of awaited ones is full)")

enum class Drop_reason : uint8_t {
#define QUOR_DROP_REASON_ENUM(name, text) name,
    QUOR_DROP_REASONS(QUOR_DROP_REASON_ENUM)
#undef QUOR_DROP_REASON_ENUM
};

#define QUOR_DROP_REASON_COUNT(name, text) +1
constexpr size_t c_drop_reason_count = 0 QUOR_DROP_REASONS(QUOR_DROP_REASON_COUNT);
#undef QUOR_DROP_REASON_COUNT

// The reason's name as in the list above ("send_queue_full"), and its text.
const char* drop_reason_name(Drop_reason _reason);
const char* drop_reason_text(Drop_reason _reason);

// The counters at one instant, by value.
struct Drop_counts {
    std::array<size_t, c_drop_reason_count> by_reason{};

    size_t operator[](Drop_reason _reason) const { return by_reason[size_t(_reason)]; }
    size_t total() const;
    // What was counted since _earlier, a snapshot of the same counters.
    Drop_counts since(const Drop_counts& _earlier) const;
};

// The counters of one connection or socket, or of the process.
class Drop_counters {
public:
    void note(Drop_reason _reason) { counts_[size_t(_reason)].fetch_add(1, std::memory_order_relaxed); }
    Drop_counts snapshot() const;

private:
    std::array<std::atomic<size_t>, c_drop_reason_count> counts_{};
};

// Counts one dropped message in _where (null: none concerned) and in the process's counters.
void note_drop(Drop_counters* _where, Drop_reason _reason);

// What the process has dropped since it started, by reason.
Drop_counts get_process_drops();

}  // namespace Quor36
