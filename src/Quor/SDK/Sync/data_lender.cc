/*
 * Implements the lender around one mutex: get lends a fresh block to the calling thread, post
 * turns that block into the current one, cancel drops it, and revoke moves it into revoked_,
 * tagged with its owner thread. Each of get, post and cancel first collects the calling thread's
 * revoked blocks. Every block that a call lets go of is gathered in a local list and freed only
 * after the mutex is released.
 */
#include "data_lender.hh"

#include <cstring>

namespace Quor36 {

namespace {

void release_blocks(std::vector<mm_t>& _blocks) {
    for (mm_t& mm : _blocks)
        safe_free_mm(&mm);
}

}  // namespace

Data_lender::~Data_lender() {
    if (gp_memory == nullptr) return;  // after finalize every block is gone already
    safe_free_mm(&lent_mm_);
    safe_free_mm(&current_mm_);
    for (auto& r : revoked_)
        safe_free_mm(&r.second);
}

// Only the caller's own entries are taken: a block revoked from another thread may still be
// written by that thread, so it stays parked until that thread calls in.
void Data_lender::take_revoked_locked(std::vector<mm_t>* _out) {
    const std::thread::id me = std::this_thread::get_id();
    for (auto it = revoked_.begin(); it != revoked_.end();) {
        if (it->first == me) {
            _out->push_back(it->second);
            it = revoked_.erase(it);
        } else {
            ++it;
        }
    }
}

void* Data_lender::get(Pksize _size) {
    std::vector<mm_t> stale;
    void* buffer = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        take_revoked_locked(&stale);
        const std::thread::id me = std::this_thread::get_id();
        if (!(lent_ && owner_ == me)) {
            // A snapshot of the revocation count lets a revoke during the wait end it. For
            // example, the count is 3 here, revoke raises it to 4, the predicate turns true, and
            // the check below fails, so buffer stays null.
            const uint64_t revocations = revocations_;
            returned_.wait(lock, [&] { return !lent_ || revocations_ != revocations; });
            mm_t mm = 0;
            // When allocation fails, nothing is marked lent and the call returns null.
            if (revocations_ == revocations && eproc_alloc_data(&mm, _size) == QUOR_ERR_NONE_) {
                lent_ = true;
                lent_mm_ = mm;
                lent_size_ = _size;
                owner_ = me;
                buffer = get_data(mm);
            }
        }
    }
    release_blocks(stale);
    return buffer;
}

Error Data_lender::post(Pksize _size, const Packet& _template) {
    std::vector<mm_t> stale;
    Error error = QUOR_ERR_NONE_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        take_revoked_locked(&stale);
        if (!lent_ || owner_ != std::this_thread::get_id()) {
            error = QUOR_ERR_DONT_GET_;
        } else if (_size > lent_size_) {
            // This and the dirty-memory case leave the buffer lent, so the owner can post a
            // smaller size or cancel.
            error = QUOR_ERR_TOO_BIG_SIZE_;
        } else if (!is_clean_memory(lent_mm_)) {
            error = QUOR_ERR_DURTY_MEMORY_;
        } else {
            Packet* record = get_header(lent_mm_);
            *record = _template;
            record->set_data_size(_size);
            // The previous current block loses the lender's reference, freed after unlocking.
            stale.push_back(current_mm_);
            current_mm_ = lent_mm_;
            lent_mm_ = 0;
            lent_ = false;
            // Wakes the gets of other threads waiting for this buffer.
            returned_.notify_all();
        }
    }
    release_blocks(stale);
    return error;
}

void Data_lender::cancel() {
    std::vector<mm_t> stale;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        take_revoked_locked(&stale);
        if (lent_ && owner_ == std::this_thread::get_id()) {
            stale.push_back(lent_mm_);
            lent_mm_ = 0;
            lent_ = false;
            returned_.notify_all();
        }
    }
    release_blocks(stale);
}

Error Data_lender::write(const void* _data_, Pksize _size, const Packet& _template) {
    // With null data the block is requested with zero bytes, so nothing is copied.
    const Pksize size = _data_ == nullptr ? 0 : _size;
    void* buffer = get(size);
    if (buffer == nullptr) return QUOR_ERR_EMPTY_QUOR_MEMORY_;
    if (size != 0) std::memcpy(buffer, _data_, size);
    return post(size, _template);
}

mm_t Data_lender::acquire_current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The reference is added under the mutex, so a concurrent post cannot release the block
    // between reading it and referencing it.
    safe_add_ref_mm(current_mm_);
    return current_mm_;
}

void Data_lender::revoke() {
    mm_t old = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lent_) {
            // The block is parked rather than freed, because its owner may still be writing into
            // it.
            revoked_.emplace_back(owner_, lent_mm_);
            lent_mm_ = 0;
            lent_ = false;
        }
        // The count rises even when nothing was lent, so every waiting get gives up.
        ++revocations_;
        old = current_mm_;
        current_mm_ = 0;
        returned_.notify_all();
    }
    safe_free_mm(&old);
}

}  // namespace Quor36
