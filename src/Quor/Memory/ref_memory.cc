#include "ref_memory.hh"

#include <cstdlib>
#include <new>

#include <Vandrel/vd_assert.hh>
#include <Vandrel/vd_thread.hh>

namespace Quor36 {

namespace {

// Front of every block. Its size keeps the usable bytes aligned for any type.
struct alignas(std::max_align_t) Block_head {
    ref_count_t ref;
    size_t siz;
};

Block_head* head_of(mm_t _mm) {
    return reinterpret_cast<Block_head*>(_mm);
}

}  // namespace

Ref_memory::~Ref_memory() = default;

void Ref_memory::proc_stop() {
    mtx.lock();
}

void Ref_memory::proc_continue() {
    mtx.unlock();
}

Error Ref_memory::eproc_alloc(mm_t* _mm, size_t _size) {
    if (_size > SIZE_MAX - sizeof(Block_head)) return QUOR_ERR_EMPTY_QUOR_MEMORY_;
    void* raw = std::malloc(sizeof(Block_head) + _size);
    if (raw == nullptr) return QUOR_ERR_EMPTY_QUOR_MEMORY_;
    Block_head* head = new (raw) Block_head{1, _size};
    const mm_t mm = reinterpret_cast<mm_t>(head);
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        alloc_total += _size;
        ++live_count;
#ifndef NDEBUG
        allocs.emplace(mm, Allocs_position{});
#endif
    }
    *_mm = mm;
    return QUOR_ERR_NONE_;
}

void Ref_memory::proc_free(mm_t _mm) {
    if (_mm == 0) return;
    Block_head* head = head_of(_mm);
    {
        std::lock_guard<std::recursive_mutex> lock(mtx);
        VD_ASSERT(head->ref > 0);
        if (--head->ref != 0) return;
        alloc_total -= head->siz;
        --live_count;
#ifndef NDEBUG
        VD_ASSERT(allocs.erase(_mm) == 1);
#endif
    }
    std::free(head);
}

ref_count_t Ref_memory::add_ref_get(mm_t _mm) {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return ++head_of(_mm)->ref;
}

ref_count_t Ref_memory::get_ref(mm_t _mm) {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return head_of(_mm)->ref;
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
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return alloc_total;
}

size_t Ref_memory::get_live_count() {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return live_count;
}

}  // namespace Quor36
