// Lending a buffer and keeping the current data: the part of the command proxy and of the
// information stub that turns an application's get/post into the block that the pattern then
// sends again and again without copying.
//
// get lends the payload of a fresh data block to the calling thread. That thread fills it and
// either posts it, making the block the current data (the block's leading record becomes the
// message template that the caller's pattern supplies), or cancels it. One buffer is lent at a
// time: another thread's get waits until the lent one is posted or cancelled; the owner's own
// second get returns null (waiting would never end). post and cancel act only on the calling
// thread's own lent buffer.
//
// Nothing holds a lock while a buffer is lent, so teardown never waits for the application:
// revoke() takes the lent buffer away from its owner at once and wakes every waiting get,
// which then returns null. The revoked block is not freed under the owner, which may still be
// writing into it: it stays alive until the owner's next get, post or cancel on this lender
// (post then reports QUOR_ERR_DONT_GET_, cancel does nothing more) or until the lender is
// destroyed.
//
// Ownership: the lender holds one reference on the current block and one on the lent block.
// acquire_current hands out another reference, which the caller releases.
//
// Thread safety: every operation may be called from any thread. get may wait: call it
// without the registry lock and without any lock that the owner's post or cancel, or the
// teardown's revoke, would need. The destructor must not run while another thread is inside
// an operation; it releases everything without waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <Quor/Memory/quor_memory.hh>
#include <Quor/struct/packet.hh>
#include <Quor36/quor_error.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

class Data_lender {
public:
    Data_lender() = default;
    ~Data_lender();
    Data_lender(const Data_lender&) = delete;
    Data_lender& operator=(const Data_lender&) = delete;

    // The payload of a new data block of _size bytes, lent to the calling thread; allocated
    // without waiting for memory. Null when the calling thread already holds a lent buffer,
    // when no block is free, or when revoke() ran while this call waited for another thread's
    // buffer. Waits, with no lock held, while another thread holds a lent buffer.
    void* get(Pksize _size);
    // Makes the first _size bytes of the calling thread's lent buffer the current data: the
    // block's record becomes _template with its size set to _size, and the previous current
    // block is released. Returns 0; QUOR_ERR_DONT_GET_ when the calling thread holds no lent
    // buffer (also after revoke took it away); QUOR_ERR_TOO_BIG_SIZE_ when _size exceeds the
    // lent size, or QUOR_ERR_DURTY_MEMORY_ when the block fails the allocator's cleanliness
    // test: in those two cases the buffer stays lent, to be posted again or cancelled.
    Error post(Pksize _size, const Packet& _template);
    // Gives the calling thread's lent buffer back unposted; nothing when it holds none.
    void cancel();
    // get, copy _size bytes of _data_ (none when _data_ is null), post. Returns
    // QUOR_ERR_EMPTY_QUOR_MEMORY_ when get gives null, else the result of post. Waits as get.
    Error write(const void* _data_, Pksize _size, const Packet& _template);

    // The current block with one more reference for the caller; 0 when nothing was posted
    // since construction or the last revoke.
    mm_t acquire_current() const;
    // Teardown: takes a lent buffer away from its owner (kept alive as described above),
    // wakes every waiting get with null, and releases the current block. Never waits.
    void revoke();

private:
    // Takes the calling thread's revoked blocks out of the list; the caller frees them after
    // the lock is let go.
    void take_revoked_locked(std::vector<mm_t>* _out);

    mutable std::mutex mutex_;
    std::condition_variable returned_;  // a lent buffer was posted, cancelled or revoked
    bool lent_ = false;
    mm_t lent_mm_ = 0;
    Pksize lent_size_ = 0;
    std::thread::id owner_;
    uint64_t revocations_ = 0;  // a waiting get that sees it change gives up
    std::vector<std::pair<std::thread::id, mm_t>> revoked_;
    mm_t current_mm_ = 0;
};

}  // namespace Quor36
