// A serial lane: messages of one method (or of a group of methods) that must run one at a time.
//
// There is no thread per lane. The pump thread that appends a message to an idle lane drains it;
// the drainer keeps going while others append and returns to the queue only when the lane is
// empty. A lane is appended to far more often than it is contended, so the idle case takes no
// lock: the first message is handed to the drainer in a slot of its own, and only messages that
// arrive while a drainer runs go through the locked queue.
//
// Thread safety: appends are made one at a time (under the processor's serial_lock, with the
// registry lock shared); retire runs with the registry lock exclusive, so never beside an append
// or the start of a drain, only beside a drain already running. The state word orders the three.
// m_ref is changed only by the mode functions, under the registry lock held exclusively.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include <Quor/Memory/quor_memory.hh>

namespace Quor36 {

struct Qtoken {
    void* object_;  // the destination Stub* or Proxy*
    Token token;    // the lane's own reference
};

class Thread_qbuffer {
public:
    // Calls the adapter of the message's destination; the token still belongs to the caller.
    // The lane is the last holder of what it hands on: once _deliver returns, the lane frees its
    // reference and releases the message's receive backlog charge (recv_backlog.hh).
    using Deliver = void (*)(void* _object, Token _token);

    int m_ref = 1;

    // Appends the message with a reference of the lane's own. True when the lane was idle: the
    // caller has become its drainer and must call drain before it lets go of the registry lock.
    bool append(void* _object, Token _token);
    // Hands on every message of the lane, this one and those appended meanwhile; only the caller
    // whose append returned true calls it.
    void drain(Deliver _deliver);
    // Called when the last key stops pointing to this lane. A lane that is being drained is
    // left to its drainer, which handles what is still queued and then deletes it; an idle lane
    // hands what it holds to _drop (the lane's references are released after) and is deleted at
    // once.
    static void retire(Thread_qbuffer* _lane, Deliver _drop);
    // The messages appended and not yet handed on, less the one in its handler (for tests and
    // diagnostics).
    size_t waiting() const;

private:
    // The state word: the messages appended and not yet handed on, and two marks.
    static constexpr uint32_t c_count = 0x3fffffff;
    static constexpr uint32_t c_running = 0x40000000;
    static constexpr uint32_t c_retired = 0x80000000;

    Qtoken take_next();
    void drop_all(Deliver _drop);

    std::atomic<uint32_t> state_{0};
    // The message that found the lane idle; touched only by its appender and then its drainer,
    // which the state word orders.
    Qtoken first_{nullptr, Token{}};
    bool has_first_ = false;
    std::mutex m_lock;  // guards waiting_
    std::deque<Qtoken> waiting_;
};

}  // namespace Quor36
