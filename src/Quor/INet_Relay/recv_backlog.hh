// What one connection has read and handed upward that the processor has not finished with yet:
// the memory those messages hold (their blocks: records and payloads), measured against the
// RECV_BACKLOG_LIMIT setting. The relay charges each message it hands up and stops reading the
// connection while the backlog is over its limit; whoever is done with a received message
// releases its charge, exactly once (release_recv_backlog). The release that brings a paused
// backlog down to half its limit has the relay read the connection again.
//
// Who releases: the processor, on every path by which it is done with a message (handled and
// its handler returned, expired, unroutable, refused at admission or by its lane, dropped with
// a lane, released at shutdown, an answer handed to its waiter); the relay, when the processor
// refuses a message outright. A message stays charged while it waits in the queue, in a serial
// lane and in its handler.
//
// Lifetime: the backlog is shared by its connection and by every message charged to it, each
// with a reference, so a message released after its connection is gone finds it still there.
//
// Cost per message: a charge and a release are two atomic additions each; a lock is taken only
// when a paused connection drains far enough to resume.
//
// Lock order: the backlog's own lock comes after the relay's map locks and tcp_records_lock
// and before a connection's send_queue_lock (the resume runs under it).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include <Quor/Memory/quor_memory.hh>

namespace Quor36 {

class Recv_backlog {
public:
    // Called with the owner, under the backlog's lock, once a paused backlog has drained to half
    // its limit.
    using Resume = void (*)(void* _owner);

    // The owner holds the first reference.
    Recv_backlog(size_t _limit, void* _owner, Resume _resume);
    Recv_backlog(const Recv_backlog&) = delete;
    Recv_backlog& operator=(const Recv_backlog&) = delete;

    // The owner lets go: no resume reaches it once this returns. Drops the owner's reference.
    void detach();

    // Ties the message to this backlog through its header packet and adds what its blocks hold.
    // The message must carry no charge yet. Only the owner's receiving thread charges.
    void charge(Token _token);

    size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    // The most the backlog ever held (for tests and diagnostics).
    size_t peak() const { return peak_.load(std::memory_order_relaxed); }
    bool over_limit() const { return bytes() > limit_; }
    bool drained() const { return bytes() <= limit_ / 2; }

    // The owner stopped reading and waits for the backlog to drain (true), or no longer does.
    // After setting it the owner looks at drained() again: a release that raced with the pause
    // either left a drained backlog for that look or sees the mark and resumes.
    void set_waiting(bool _waiting) { waiting_.store(_waiting, std::memory_order_seq_cst); }

private:
    friend void release_recv_backlog(Token _token);
    ~Recv_backlog() = default;
    void release(size_t _bytes);
    void unref();

    const size_t limit_;
    std::atomic<size_t> bytes_{0};
    std::atomic<size_t> peak_{0};
    std::atomic<size_t> refs_{1};
    std::atomic<bool> waiting_{false};
    std::mutex mutex_;  // guards owner_ against detach while a resume runs
    void* owner_;
    const Resume resume_;
};

// The memory a message's blocks hold: what a charge adds and its release takes away.
size_t held_bytes(Token _token);

// Takes the message's charge off its connection's backlog; does nothing for a message that
// carries none (made in this process, received by UDP, or released already).
void release_recv_backlog(Token _token);

// The last holder of a received message is done with it: its charge is released and its
// reference freed.
inline void free_received(Token _token) {
    release_recv_backlog(_token);
    _token.free();
}

}  // namespace Quor36
