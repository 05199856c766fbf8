/*
 * Implements the counted blocks. eproc_alloc takes the head plus the usable size from the block
 * cache, builds the head with count 1 and uses the head's address as the handle, so get_addr is
 * just past the head. proc_free drops one count and, on the last, updates the totals, destroys the
 * head and hands the memory back through its saved tag. proc_stop locks the recursive mutex and
 * raises stop_depth, which allocation, free and count access check first.
 */
#include "ref_memory.hh"

#include <cstdlib>
#include <new>

#include <Vandrel/vd_assert.hh>
#include <Vandrel/vd_thread.hh>

#include "block_cache.hh"

namespace Quor36 {

namespace {

// Front of every block. Its size keeps the usable bytes aligned for any type.
struct alignas(std::max_align_t) Block_head {
    std::atomic<ref_count_t> ref;
    size_t siz;
    Cache_tag tag;  // where the memory goes back to
};

Block_head* head_of(mm_t _mm) {
    return reinterpret_cast<Block_head*>(_mm);
}

}  // namespace

Ref_memory::~Ref_memory() = default;

void Ref_memory::proc_stop() {
    mtx.lock();
    stop_depth.fetch_add(1);
}

void Ref_memory::proc_continue() {
    stop_depth.fetch_sub(1);
    mtx.unlock();
}

void Ref_memory::wait_while_stopped() {
    // Fast path without a lock. While stopped, taking and dropping the mutex waits for
    // proc_continue, and because it is recursive the stopping thread itself passes.
    if (stop_depth.load() == 0) return;
    std::lock_guard<std::recursive_mutex> lock(mtx);
}

Error Ref_memory::eproc_alloc(mm_t* _mm, size_t _size) {
    // Keeps the head size plus _size from wrapping before it reaches the cache.
    if (_size > SIZE_MAX - sizeof(Block_head)) return QUOR_ERR_EMPTY_QUOR_MEMORY_;
    wait_while_stopped();
    Cache_tag tag;
    void* raw = cache_take(sizeof(Block_head) + _size, &tag);
    if (raw == nullptr) return QUOR_ERR_EMPTY_QUOR_MEMORY_;
    Block_head* head = new (raw) Block_head{{1}, _size, tag};
    const mm_t mm = reinterpret_cast<mm_t>(head);
    alloc_total.fetch_add(_size, std::memory_order_relaxed);
    live_count.fetch_add(1, std::memory_order_relaxed);
#ifndef NDEBUG
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        allocs.emplace(mm, Allocs_position{});
    }
#endif
    *_mm = mm;
    return QUOR_ERR_NONE_;
}

void Ref_memory::proc_free(mm_t _mm) {
    if (_mm == 0) return;
    wait_while_stopped();
    Block_head* head = head_of(_mm);
    // Whatever the other holders wrote into the block happens before its release.
    const ref_count_t before = head->ref.fetch_sub(1, std::memory_order_acq_rel);
    VD_ASSERT(before > 0);
    // Only the release that moves the count from 1 to 0 goes on. For example, two holders dropping
    // from 2 see before values of 2 and 1, and only the second frees.
    if (before != 1) return;
    alloc_total.fetch_sub(head->siz, std::memory_order_relaxed);
    live_count.fetch_sub(1, std::memory_order_relaxed);
#ifndef NDEBUG
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        VD_ASSERT(allocs.erase(_mm) == 1);
    }
#endif
    // Copied out before the head is destroyed, because cache_give overwrites the block's first
    // bytes with its free-list link.
    const Cache_tag tag = head->tag;
    head->~Block_head();
    cache_give(head, tag);
}

ref_count_t Ref_memory::add_ref_get(mm_t _mm) {
    wait_while_stopped();
    // A holder adds a reference, so the count cannot reach 0 meanwhile: no ordering needed.
    return head_of(_mm)->ref.fetch_add(1, std::memory_order_relaxed) + 1;
}

ref_count_t Ref_memory::get_ref(mm_t _mm) {
    wait_while_stopped();
    return head_of(_mm)->ref.load(std::memory_order_acquire);
}

void* Ref_memory::get_addr(mm_t _mm) {
    return head_of(_mm) + 1;
}

size_t Ref_memory::get_size(mm_t _mm) {
    return head_of(_mm)->siz;
}

bool Ref_memory::is_clean_memory(mm_t) {
    return true;
}

void Ref_memory::safe_free(mm_t* _mm) {
    if (*_mm == 0) return;
    proc_free(*_mm);
    *_mm = 0;
}

ref_count_t Ref_memory::safe_add_ref(mm_t _mm) {
    return _mm == 0 ? 0 : add_ref_get(_mm);
}

void Ref_memory::printf_alloc_state() {
    std::lock_guard<std::recursive_mutex> lock(mtx);
#ifndef NDEBUG
    for (const auto& entry : allocs)
        Vandrel::vd_ignore(entry);
#endif
}

size_t Ref_memory::get_alloc_total() {
    return alloc_total.load();
}

size_t Ref_memory::get_live_count() {
    return live_count.load();
}

}  // namespace Quor36
