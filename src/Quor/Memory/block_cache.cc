#include "block_cache.hh"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace Quor36 {

// A cached block's first bytes, while it is cached (the block's own head is gone by then).
struct Free_link {
    Free_link* next;
    uint32_t size_class;
};

class Block_cache {
public:
    // Touched only by the owning thread.
    Free_link* local[c_cache_classes] = {};
    size_t count[c_cache_classes] = {};
    // Blocks released on other threads; c_closed while no thread owns the cache.
    std::atomic<Free_link*> returned{nullptr};
    std::atomic<size_t> returned_count{0};
};

namespace {

Free_link* const c_closed = reinterpret_cast<Free_link*>(uintptr_t(1));

// Caches of exited threads, waiting for a new one. Never destroyed: blocks name their owner.
std::mutex g_unowned_mutex;
std::vector<Block_cache*>* g_unowned = new std::vector<Block_cache*>();

void free_chain(Free_link* _l) {
    while (_l != nullptr) {
        Free_link* next = _l->next;
        std::free(_l);
        _l = next;
    }
}

// Puts a chain of _n blocks onto _owner's return list, or back to the heap when the list is full
// or nobody owns the cache.
void return_chain(Block_cache* _owner, Free_link* _head, Free_link* _tail, size_t _n) {
    // The count is reserved before the chain goes on, and never past the limit, so the count is
    // a true bound of the list at every moment, even while a returner is preempted.
    size_t count = _owner->returned_count.load(std::memory_order_relaxed);
    do {
        if (count + _n > c_return_limit) {
            free_chain(_head);
            return;
        }
    } while (!_owner->returned_count.compare_exchange_weak(count, count + _n, std::memory_order_relaxed));
    Free_link* old = _owner->returned.load(std::memory_order_relaxed);
    do {
        if (old == c_closed) {
            _owner->returned_count.fetch_sub(_n, std::memory_order_relaxed);
            free_chain(_head);
            return;
        }
        _tail->next = old;
    } while (!_owner->returned.compare_exchange_weak(old, _head, std::memory_order_release,
                                                     std::memory_order_relaxed));
}

// The calling thread's cache and its batch of blocks on their way back to another owner.
struct Thread_slot {
    Block_cache* cache = nullptr;
    bool gone = false;  // the thread is exiting: its cache is closed
    Block_cache* batch_owner = nullptr;
    Free_link* batch_head = nullptr;
    Free_link* batch_tail = nullptr;
    size_t batch_count = 0;

    Thread_slot() = default;
    Thread_slot(const Thread_slot&) = delete;
    Thread_slot& operator=(const Thread_slot&) = delete;
    ~Thread_slot();

    void flush_batch() {
        if (batch_count == 0) return;
        return_chain(batch_owner, batch_head, batch_tail, batch_count);
        batch_owner = nullptr;
        batch_head = batch_tail = nullptr;
        batch_count = 0;
    }
};

thread_local Thread_slot t_slot;

Block_cache* adopt_cache() {
    std::lock_guard<std::mutex> lock(g_unowned_mutex);
    if (g_unowned->empty()) return new Block_cache();
    Block_cache* c = g_unowned->back();
    g_unowned->pop_back();
    Free_link* closed = c_closed;
    c->returned.compare_exchange_strong(closed, nullptr, std::memory_order_acq_rel);
    return c;
}

// Takes the return list back into the cache. Blocks of a class that is full stay on the list
// (they go back onto it in one exchange), for the next time.
void take_returned(Block_cache* _c) {
    if (_c->returned_count.load(std::memory_order_relaxed) == 0) return;
    Free_link* l = _c->returned.exchange(nullptr, std::memory_order_acquire);
    Free_link *kept = nullptr, *kept_tail = nullptr;
    size_t taken = 0, left = 0;
    while (l != nullptr) {
        Free_link* next = l->next;
        const uint32_t k = l->size_class;
        if (_c->count[k] < class_limit(k)) {
            l->next = _c->local[k];
            _c->local[k] = l;
            ++_c->count[k];
            ++taken;
        } else {
            l->next = kept;
            kept = l;
            if (kept_tail == nullptr) kept_tail = l;
            ++left;
        }
        l = next;
    }
    _c->returned_count.fetch_sub(taken + left, std::memory_order_relaxed);
    if (kept != nullptr) return_chain(_c, kept, kept_tail, left);
}

Thread_slot::~Thread_slot() {
    flush_batch();
    gone = true;
    if (cache == nullptr) return;
    Free_link* returned = cache->returned.exchange(c_closed, std::memory_order_acquire);
    size_t n = 0;
    for (Free_link* l = returned; l != nullptr; l = l->next)
        ++n;
    free_chain(returned);
    cache->returned_count.fetch_sub(n, std::memory_order_relaxed);
    for (size_t k = 0; k < c_cache_classes; ++k) {
        free_chain(cache->local[k]);
        cache->local[k] = nullptr;
        cache->count[k] = 0;
    }
    std::lock_guard<std::mutex> lock(g_unowned_mutex);
    g_unowned->push_back(cache);
    cache = nullptr;
}

size_t class_of(size_t _bytes) {
    size_t k = 0;
    while (class_bytes(k) < _bytes)
        ++k;
    return k;
}

}  // namespace

void* cache_take(size_t _bytes, Cache_tag* _tag) {
    *_tag = Cache_tag{};
    if (!c_block_cache_on || _bytes > class_bytes(c_cache_classes - 1)) return std::malloc(_bytes);
    Thread_slot& slot = t_slot;
    if (slot.gone) return std::malloc(_bytes);
    if (slot.cache == nullptr) slot.cache = adopt_cache();
    Block_cache* c = slot.cache;
    const size_t k = class_of(_bytes);
    if (c->local[k] == nullptr) take_returned(c);
    void* raw = c->local[k];
    if (raw != nullptr) {
        c->local[k] = c->local[k]->next;
        --c->count[k];
    } else {
        raw = std::malloc(class_bytes(k));
        if (raw == nullptr) return nullptr;
    }
    *_tag = Cache_tag{c, uint32_t(k)};
    return raw;
}

void cache_give(void* _raw, Cache_tag _tag) {
    if (_tag.owner == nullptr) {
        std::free(_raw);
        return;
    }
    auto* l = static_cast<Free_link*>(_raw);
    l->size_class = _tag.size_class;
    Thread_slot& slot = t_slot;
    if (slot.gone) {
        l->next = nullptr;
        return_chain(_tag.owner, l, l, 1);
        return;
    }
    if (_tag.owner == slot.cache) {
        Block_cache* c = slot.cache;
        if (c->count[_tag.size_class] >= class_limit(_tag.size_class)) {
            std::free(_raw);
            return;
        }
        l->next = c->local[_tag.size_class];
        c->local[_tag.size_class] = l;
        ++c->count[_tag.size_class];
        return;
    }
    if (slot.batch_owner != _tag.owner) slot.flush_batch();
    slot.batch_owner = _tag.owner;
    l->next = slot.batch_head;
    slot.batch_head = l;
    if (slot.batch_tail == nullptr) slot.batch_tail = l;
    if (++slot.batch_count == c_return_batch) slot.flush_batch();
}

// With the cache off no thread owns one, and these must not touch the thread's slot either: that
// would make it, and on Windows its destructor runs on storage already freed (block_cache.hh).
size_t cache_held_blocks() {
    if (!c_block_cache_on) return 0;
    const Block_cache* c = t_slot.cache;
    size_t n = 0;
    if (c != nullptr)
        for (size_t k = 0; k < c_cache_classes; ++k)
            n += c->count[k];
    return n;
}

size_t cache_returned_blocks() {
    if (!c_block_cache_on) return 0;
    const Block_cache* c = t_slot.cache;
    return c == nullptr ? 0 : c->returned_count.load();
}

}  // namespace Quor36
