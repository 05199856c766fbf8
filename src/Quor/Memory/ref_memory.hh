// The process-wide allocator of reference-counted message blocks.
//
// A block is one allocation (from the calling thread's block cache, block_cache.hh): a count, the
// asked-for size, where it goes back to, then the usable bytes. Its
// handle (mm_t) is the block's own address, so turning a handle into bytes is one addition.
// Thread safety: any thread may allocate, add and drop references. A block's count and the
// totals are atomic, so that the two allocations and several reference changes every message
// makes take no lock; the live-block registry of debug builds is under the recursive mutex,
// which proc_stop also holds. The bytes of a block are not locked (its holders coordinate
// through the queues that carry its token).
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>

#include <Quor36/quor_error.hh>

namespace Quor36 {

using mm_t = size_t;  // handle of a block; 0 is no block
using ref_count_t = size_t;

// Where a live block was allocated. The registry is a debugging aid: positions are recorded
// empty, and the registry itself exists only in builds without NDEBUG.
struct Allocs_position {
    const char* srcfile = nullptr;
    int srclines = 0;
    const char* srcfunc = nullptr;
};

class Ref_memory {
public:
    Ref_memory() = default;
    virtual ~Ref_memory();
    Ref_memory(const Ref_memory&) = delete;
    Ref_memory& operator=(const Ref_memory&) = delete;

    // Holds the allocator still until proc_continue: every allocation and count change that
    // begins on another thread from then on waits (the holding thread itself may go on; nested
    // pairs are allowed). One already under way on another thread may still finish.
    virtual void proc_stop();
    virtual void proc_continue();
    // A block of _size usable bytes with count 1; QUOR_ERR_EMPTY_QUOR_MEMORY_ when the heap
    // refuses, and then *_mm is untouched.
    virtual Error eproc_alloc(mm_t* _mm, size_t _size);
    // Drops one reference; the last one releases the block.
    virtual void proc_free(mm_t _mm);
    virtual ref_count_t add_ref_get(mm_t _mm);
    virtual ref_count_t get_ref(mm_t _mm);
    virtual void* get_addr(mm_t _mm);
    virtual size_t get_size(mm_t _mm);
    // The cleanliness test of the posting patterns: every block passes.
    virtual bool is_clean_memory(mm_t _mm);

    void safe_free(mm_t* _mm);
    ref_count_t safe_add_ref(mm_t _mm);
    void printf_alloc_state();

    // For leak checks: the sum of the sizes of live blocks, and how many there are.
    size_t get_alloc_total();
    size_t get_live_count();

private:
    // Returns at once unless proc_stop holds the allocator; then waits for proc_continue.
    void wait_while_stopped();

    std::atomic<size_t> alloc_total{0};
    std::atomic<size_t> live_count{0};
    std::recursive_mutex mtx;
    // proc_stop calls not yet continued; written only by the thread that holds mtx.
    std::atomic<int> stop_depth{0};
#ifndef NDEBUG
    std::map<mm_t, Allocs_position> allocs;
#endif
};

}  // namespace Quor36
