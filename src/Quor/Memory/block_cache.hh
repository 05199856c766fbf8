// Per-thread caches of freed blocks, by size class, under the reference-counted allocator.
//
// Every message costs two blocks, usually allocated on one thread and released on another. A
// block comes from the cache of the thread that takes it (its owner) and goes back there:
//   - released on its owner's thread, straight into the owner's cache;
//   - released on another thread, it joins that thread's batch for the same owner, and a full
//     batch (c_return_batch blocks, or one for another owner, or the thread's exit) goes onto the
//     owner's return list with one atomic exchange. The owner takes the whole list back when a
//     class of its cache runs empty.
// Bounds: a cache keeps at most class_limit(k) blocks of class k, a return list at most
// c_return_limit blocks, a thread's batch at most c_return_batch; past them blocks go back to
// the heap (what a return list holds beyond a full class stays on it). A thread's exit returns its cache's
// blocks to the heap; the cache itself is kept for the next thread that starts (blocks still out name it as
// their owner), and while no thread owns it, blocks released to it go straight to the heap. Blocks larger
// than the largest class, and every block when the cache is off, come from the heap and go back to it. The
// cache is off under AddressSanitizer, so that its quarantine sees every use of a released block.
// It is off on Windows too: the per-thread cache is a thread_local object with a destructor, and
// MinGW-w64 frees such an object's storage before its destructor runs when the thread exits
// (emutls), which corrupts the heap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quor36 {

#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
constexpr bool c_block_cache_on = false;
#else
constexpr bool c_block_cache_on = true;
#endif

constexpr size_t c_cache_classes = 8;
constexpr size_t c_smallest_class_bytes = 128;  // class k holds blocks of 128 << k bytes
constexpr size_t c_return_batch = 32;
constexpr size_t c_return_limit = 256;

constexpr size_t class_bytes(size_t _k) {
    return c_smallest_class_bytes << _k;
}
// About 64 KiB per class, never fewer than 8 blocks nor more than c_return_limit: a whole return
// list of small blocks fits, so that taking it back frees none of them. At most 544 KiB a thread.
constexpr size_t class_limit(size_t _k) {
    const size_t n = (size_t(64) << 10) / class_bytes(_k);
    return n < 8 ? 8 : n > c_return_limit ? c_return_limit : n;
}

class Block_cache;

// Where a block goes back to: its owner's cache and its class, or the heap (no owner).
struct Cache_tag {
    Block_cache* owner = nullptr;
    uint32_t size_class = 0;
};

// At least _bytes of memory aligned for any type; null when the heap refuses.
void* cache_take(size_t _bytes, Cache_tag* _tag);
// Gives back memory cache_take returned with *_tag (nothing in it is read any more).
void cache_give(void* _raw, Cache_tag _tag);

// For tests: blocks the calling thread's cache holds now (all classes), and blocks waiting on
// its return list.
size_t cache_held_blocks();
size_t cache_returned_blocks();

}  // namespace Quor36
