/*
 * Implements the shared board: the measuring process creates it in an anonymous memory file mapped
 * shared, each child maps the same file through the inherited descriptor, and the creator rebuilds
 * it in place between runs. A Stream_check in a subscriber turns every delivered message into
 * counts in its own slot. report_until_stopped is a child's waiting loop, which writes the child's
 * CPU usage into its record once all its subscribers are done. All timestamps come from the
 * monotonic clock, so values taken in different processes can be compared.
 */
#include "event_board.hh"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <new>

namespace quor_bench {

int64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Board* create_board(int* _fd_) {
    // No close-on-exec: the children find the board under the same number.
    const int fd = ::memfd_create("quor_event_bench", 0);
    if (fd < 0) return nullptr;
    // A new memory file has size zero, so it is first grown to a whole Board before mapping.
    if (::ftruncate(fd, sizeof(Board)) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* at = ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    *_fd_ = fd;
    // Only the creator constructs the Board, which zeroes every counter; attach_board maps the
    // same object without constructing it.
    return new (at) Board();
}

Board* attach_board(int _fd) {
    void* at = ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED, _fd, 0);
    return at == MAP_FAILED ? nullptr : static_cast<Board*>(at);
}

void reset_board(Board* _board, uint64_t _count, uint32_t _payload, uint32_t _subscribers) {
    // Counters are atomics and cannot be copied over as a block, so the Board is destroyed and
    // built again at the same address, then given the run's parameters.
    _board->~Board();
    Board* fresh = new (_board) Board();
    fresh->count = _count;
    fresh->payload = _payload;
    fresh->subscribers = _subscribers;
}

void Stream_check::on_message(const void* _data, size_t _size) {
    // A message shorter than 8 bytes keeps the marker value and so takes the marker branch.
    uint64_t number = c_sync_marker;
    if (_size >= sizeof number) std::memcpy(&number, _data, sizeof number);
    if (number == c_sync_marker) {
        // Markers come only before the stream; one that is shorter or comes later is a fault.
        if (_size < sizeof number || received_ > 0) slot_->bad_size.fetch_add(1, std::memory_order_relaxed);
        slot_->ready.store(1, std::memory_order_release);
        return;
    }
    if (_size != board_->payload) slot_->bad_size.fetch_add(1, std::memory_order_relaxed);
    // Example: expected_ 5 and number 8 adds 3 to lost and sets expected_ to 9; a later 6 adds 1
    // to disorder, leaves expected_ at 9 and does not take back the loss.
    if (number > expected_) slot_->lost.fetch_add(number - expected_, std::memory_order_relaxed);
    if (number < expected_) slot_->disorder.fetch_add(1, std::memory_order_relaxed);
    if (number >= expected_) expected_ = number + 1;
    slot_->received.store(++received_, std::memory_order_release);
    // The last number ends the stream even if earlier ones were lost; done_ns is stored before the
    // release of done, so a reader that sees done also sees the time.
    if (number + 1 == board_->count) {
        slot_->done_ns.store(now_ns(), std::memory_order_relaxed);
        slot_->done.store(1, std::memory_order_release);
    }
}

Process_usage process_usage() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto ns = [](const timeval& _t) {
        return int64_t(_t.tv_sec) * 1000000000 + int64_t(_t.tv_usec) * 1000;
    };
    return {ns(u.ru_utime) + ns(u.ru_stime), ns(u.ru_stime), int64_t(u.ru_nvcsw + u.ru_nivcsw)};
}

void report_until_stopped(Board* _board, size_t _child, size_t _first_slot, size_t _slots,
                          Process_usage _start, double _limit_s) {
    Child_record& record = _board->children[_child];
    const int64_t end = now_ns() + int64_t(_limit_s * 1e9);
    const auto all_done = [&] {
        for (size_t i = _first_slot; i < _first_slot + _slots; ++i)
            if (_board->slots[i].done.load(std::memory_order_acquire) == 0) return false;
        return true;
    };
    const auto report = [&] {
        const Process_usage now = process_usage();
        // Each figure is the difference from _start, so only usage after the subscribers were
        // ready counts.
        record.cpu_ns.store(now.cpu_ns - _start.cpu_ns);
        record.system_ns.store(now.system_ns - _start.system_ns);
        record.context_switches.store(now.context_switches - _start.context_switches);
        record.reported.store(1, std::memory_order_release);
    };
    while (_board->stop.load(std::memory_order_acquire) == 0 && now_ns() < end) {
        // The record is written once, when every slot of this child is done; later passes leave it
        // alone.
        if (record.reported.load(std::memory_order_relaxed) == 0 && all_done()) report();
        // Coarse on purpose: each look is a wake-up that counts against the subscribers.
        ::usleep(2000);
    }
    // On stop or timeout with subscribers still pending, the usage so far is reported, so every
    // record is set before the child returns.
    if (record.reported.load(std::memory_order_relaxed) == 0) report();
}

}  // namespace quor_bench
