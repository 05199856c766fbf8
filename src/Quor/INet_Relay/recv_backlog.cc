/*
 * Counts each charged message as one reference on its backlog next to the owner's, so the object
 * deletes itself once the owner has detached and every charged message has been released.
 */
#include "recv_backlog.hh"

namespace Quor36 {

Recv_backlog::Recv_backlog(size_t _limit, void* _owner, Resume _resume)
    : limit_(_limit), owner_(_owner), resume_(_resume) {}

void Recv_backlog::detach() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clearing owner_ under the lock means a concurrent release either ran its resume before
        // this or finds null after.
        owner_ = nullptr;
    }
    unref();
}

void Recv_backlog::charge(Token _token) {
    const size_t bytes = held_bytes(_token);
    // Each charge adds one reference, dropped by the matching release.
    refs_.fetch_add(1, std::memory_order_relaxed);
    const size_t held = bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    // One charging thread: the peak needs no compare-and-swap.
    if (held > peak_.load(std::memory_order_relaxed)) peak_.store(held, std::memory_order_relaxed);
    _token.get_header_packet()->recv_backlog = this;
}

void Recv_backlog::release(size_t _bytes) {
    // Sequentially consistent with set_waiting: see there.
    const size_t left = bytes_.fetch_sub(_bytes, std::memory_order_seq_cst) - _bytes;
    // With a limit of 4 MiB, a release leaving 2 MiB or less resumes a waiting owner; a release
    // that leaves more takes no lock.
    if (left <= limit_ / 2 && waiting_.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (owner_ != nullptr) resume_(owner_);
    }
    unref();
}

void Recv_backlog::unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

size_t held_bytes(Token _token) {
    return get_ptr_size(_token.header_mm) + (_token.has_data() ? get_ptr_size(_token.data_mm) : 0);
}

void release_recv_backlog(Token _token) {
    Packet* pkt = _token.get_header_packet();
    if (pkt == nullptr || pkt->recv_backlog == nullptr) return;
    Recv_backlog* backlog = pkt->recv_backlog;
    // The pointer is cleared before releasing, so a second call on the same message finds no
    // charge and does nothing.
    pkt->recv_backlog = nullptr;
    backlog->release(held_bytes(_token));
}

}  // namespace Quor36
