// A serial lane: messages of one method (or of a group of methods) that must run one at a time.
//
// There is no thread per lane. The pump thread that appends a message drains the lane unless
// another thread is already draining it; the drainer keeps going while others append and
// returns to the queue only when the lane is empty.
//
// Thread safety: the queue, m_run and the orphan mark are under m_lock, which is never held
// while a handler runs. m_ref is changed only by the mode functions, under the registry lock
// held exclusively.
#pragma once

#include <deque>
#include <mutex>

#include <Quor/Memory/quor_memory.hh>

namespace Quor36 {

struct Qtoken {
    void* object_;  // the destination Stub* or Proxy*
    Token token;    // the lane's own reference
};

class Thread_qbuffer : public std::deque<Qtoken> {
public:
    // Calls the adapter of the message's destination; the token still belongs to the caller.
    // The lane is the last holder of what it hands on: once _deliver returns, the lane frees its
    // reference and releases the message's receive backlog charge (recv_backlog.hh).
    using Deliver = void (*)(void* _object, Token _token);

    std::recursive_mutex m_lock;
    bool m_run = false;
    int m_ref = 1;

    // Appends the message with a reference of the lane's own.
    void append(void* _object, Token _token);
    // Drains the lane on the calling thread unless another thread already does. Returns false
    // when it did not drain.
    bool drain(Deliver _deliver);
    // Called when the last key stops pointing to this lane. A lane that is being drained is
    // left to its drainer, which handles what is still queued and then deletes it; an idle lane
    // hands what it holds to _drop (the lane's references are released after) and is deleted at
    // once.
    static void retire(Thread_qbuffer* _lane, Deliver _drop);

private:
    bool orphan = false;
};

}  // namespace Quor36
