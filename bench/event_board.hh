// What the event benchmark's processes share: a block of memory that the measuring process
// creates and its subscriber processes map, one slot per subscriber and one record per child
// process, and the one rule by which every subscriber, whatever transport it listens on,
// counts and checks what arrives.
//
// The measuring process writes the run's parameters before it starts the children and reads
// everything else; a slot or child record is written by its own subscriber or child only.
// Counters are lock-free atomics, so the processes need no other synchronisation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quor_bench {

constexpr size_t c_max_subscribers = 64;
constexpr size_t c_max_children = 16;
// The first 8 bytes of every payload carry its sequence number. This one marks a message sent
// before the measured stream, to learn that a subscriber hears the publisher.
constexpr uint64_t c_sync_marker = ~uint64_t(0);
constexpr size_t c_min_payload = 8;

int64_t now_ns();  // the monotonic clock, which all processes of the machine share

struct alignas(64) Subscriber_slot {
    std::atomic<uint64_t> received{0};  // messages of the measured stream delivered
    std::atomic<uint64_t> lost{0};      // numbers skipped over
    std::atomic<uint64_t> disorder{0};  // a number at or below one already seen
    std::atomic<uint64_t> bad_size{0};  // a payload of another size, or a marker inside the stream
    std::atomic<int64_t> done_ns{0};    // when the last number of the stream arrived
    std::atomic<uint32_t> ready{0};     // linked, or heard a marker: the stream may start
    std::atomic<uint32_t> done{0};
};

// CPU time and context switches of a child process while its subscribers received.
struct alignas(64) Child_record {
    std::atomic<int64_t> cpu_ns{0};
    std::atomic<int64_t> system_ns{0};  // the part of cpu_ns spent in the kernel
    std::atomic<int64_t> context_switches{0};
    std::atomic<uint32_t> reported{0};
};

struct Board {
    // Written by the measuring process before it starts the children of a run.
    uint64_t count = 0;  // numbers 0 .. count-1 make the stream
    uint32_t payload = 0;
    uint32_t subscribers = 0;
    // Set by the measuring process when the run is over: the children stop and exit.
    std::atomic<uint32_t> stop{0};
    Subscriber_slot slots[c_max_subscribers];
    Child_record children[c_max_children];
};

// A board in shared memory that a child process finds again through the descriptor's number
// (inherited across exec). Null on failure.
Board* create_board(int* _fd_);
Board* attach_board(int _fd);
// Back to zero for the next run; only while no child runs.
void reset_board(Board* _board, uint64_t _count, uint32_t _payload, uint32_t _subscribers);

// The counting rule of one subscriber: every message of its stream goes through on_message, on
// whatever thread delivers it (one at a time).
class Stream_check {
public:
    Stream_check(Board* _board, size_t _slot) : board_(_board), slot_(&_board->slots[_slot]) {}
    void on_message(const void* _data, size_t _size);

private:
    Board* board_;
    Subscriber_slot* slot_;
    uint64_t expected_ = 0;
    uint64_t received_ = 0;
};

// The CPU time (user and system, and system alone) and context switches (voluntary and not) of this process.
struct Process_usage {
    int64_t cpu_ns;
    int64_t system_ns;
    int64_t context_switches;
};
Process_usage process_usage();

// A child's main thread once its subscribers are ready (_start: its usage then): records in its
// child record the usage until all its subscribers are done, or until the run is stopped, and
// returns when the measuring process stops the run (or after _limit_s seconds, should it never).
void report_until_stopped(Board* _board, size_t _child, size_t _first_slot, size_t _slots,
                          Process_usage _start, double _limit_s);

}  // namespace quor_bench
