#include "thread_qbuffer.hh"

#include <Quor/INet_Relay/recv_backlog.hh>
#include <Vandrel/vd_assert.hh>

namespace Quor36 {

// Appends are made one at a time and only a drainer lowers the count, so a count of 0 read here
// stays 0 until this append raises it: nobody drains, and the message may skip the queue. A
// message queued behind a running drainer is pushed before it is counted, so a drainer that
// counts it finds it; when that drainer finished in between, the count was 0 and the appender
// drains instead.
bool Thread_qbuffer::append(void* _object, Token _token) {
    safe_add_ref_token(_token);
    if ((state_.load(std::memory_order_acquire) & c_count) == 0) {
        first_ = Qtoken{_object, _token};
        has_first_ = true;
        state_.fetch_add(1, std::memory_order_acq_rel);
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        waiting_.push_back(Qtoken{_object, _token});
    }
    return (state_.fetch_add(1, std::memory_order_acq_rel) & c_count) == 0;
}

Qtoken Thread_qbuffer::take_next() {
    if (has_first_) {
        has_first_ = false;
        return first_;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    VD_ASSERT(!waiting_.empty());
    Qtoken next = waiting_.front();
    waiting_.pop_front();
    return next;
}

void Thread_qbuffer::drain(Deliver _deliver) {
    state_.fetch_or(c_running, std::memory_order_acq_rel);
    for (;;) {
        const Qtoken next = take_next();
        _deliver(next.object_, next.token);
        free_received(next.token);
        // The last message handed on ends the run in the same step that counts it off, so an
        // append never finds the count at 0 with the lane still marked running.
        uint32_t old = state_.load(std::memory_order_relaxed);
        bool last;
        do {
            last = (old & c_count) == 1;
        } while (
            !state_.compare_exchange_weak(old, old - 1 - (last ? c_running : 0), std::memory_order_acq_rel));
        if (!last) continue;
        if ((old & c_retired) != 0) delete this;
        return;
    }
}

void Thread_qbuffer::drop_all(Deliver _drop) {
    if (has_first_) {
        has_first_ = false;
        _drop(first_.object_, first_.token);
        free_received(first_.token);
    }
    std::lock_guard<std::mutex> lock(m_lock);
    for (Qtoken& queued : waiting_) {
        _drop(queued.object_, queued.token);
        free_received(queued.token);
    }
    waiting_.clear();
}

void Thread_qbuffer::retire(Thread_qbuffer* _lane, Deliver _drop) {
    // Whichever of this mark and the drainer's last count comes second deletes the lane.
    if ((_lane->state_.fetch_or(c_retired, std::memory_order_acq_rel) & c_running) != 0) return;
    // Idle, or appended to without a drain (only once nothing pumps any more).
    _lane->drop_all(_drop);
    delete _lane;
}

size_t Thread_qbuffer::waiting() const {
    const uint32_t state = state_.load(std::memory_order_acquire);
    const uint32_t count = state & c_count;
    return (state & c_running) != 0 && count > 0 ? count - 1 : count;
}

}  // namespace Quor36
