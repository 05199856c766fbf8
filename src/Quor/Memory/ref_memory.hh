// The process-wide allocator of reference-counted message blocks.
//
// A block is one heap allocation: a count, the asked-for size, then the usable bytes. Its
// handle (mm_t) is the block's own address, so turning a handle into bytes is one addition.
// Thread safety: counts, the live-block registry and the totals are under one recursive
// mutex; the bytes of a block are not locked (its holders coordinate through the queues that
// carry its token).
#pragma once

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

    // Holds the allocator still (every allocation and count change waits) until proc_continue.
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
    size_t alloc_total = 0;
    size_t live_count = 0;
    std::recursive_mutex mtx;
#ifndef NDEBUG
    std::map<mm_t, Allocs_position> allocs;
#endif
};

}  // namespace Quor36
