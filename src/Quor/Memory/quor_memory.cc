/*
 * Wraps the global Ref_memory in the handle and token functions of the message layer. Every
 * allocation places a default Packet record at the start of its block, so a data block's payload
 * lies right after that record. The force variants retry every 100 microseconds until the
 * allocator succeeds. Free and add-ref skip handle 0, and the token forms act on the header and
 * then the data. Functions that reach gp_memory without a null check need initialize_memory first;
 * finalize_memory records the live-block count before destroying the allocator.
 */
#include "quor_memory.hh"

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include <Vandrel/vd_assert.hh>

namespace Quor36 {

Ref_memory* gp_memory = nullptr;

namespace {
std::atomic<size_t> g_blocks_left_at_finalize{0};
}  // namespace

void initialize_memory() {
    gp_memory = new Ref_memory();
}

void finalize_memory() {
    print_memory();
    // Read before the delete so that tests can still ask, after finalize, how many blocks were
    // left alive.
    g_blocks_left_at_finalize = gp_memory->get_live_count();
    delete gp_memory;
    gp_memory = nullptr;
}

void print_memory() {
    gp_memory->printf_alloc_state();
}

namespace {

// Every block starts with a constructed Packet record, so that reading its fields is defined
// before anyone has filled them.
Error alloc_with_record(mm_t* _mm, size_t _usable_size) {
    mm_t mm = 0;
    Error error = gp_memory->eproc_alloc(&mm, _usable_size);
    if (error != QUOR_ERR_NONE_) return error;
    // The record is constructed in the block's usable bytes, and *_mm is written only after
    // success, so a failed call leaves the caller's handle as it was.
    new (gp_memory->get_addr(mm)) Packet();
    *_mm = mm;
    return QUOR_ERR_NONE_;
}

// Does not return until an allocation succeeds; the calling thread sleeps 100 microseconds between
// attempts.
void retry_until_allocated(mm_t* _mm, size_t _usable_size) {
    while (alloc_with_record(_mm, _usable_size) != QUOR_ERR_NONE_)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

}  // namespace

Packet* get_header(mm_t _mm) {
    return _mm == 0 ? nullptr : static_cast<Packet*>(gp_memory->get_addr(_mm));
}
Packet* get_header(Token _token) {
    return get_header(_token.header_mm);
}

uint8_t* get_data(mm_t _mm) {
    return _mm == 0 ? nullptr : static_cast<uint8_t*>(gp_memory->get_addr(_mm)) + packet_record_size;
}
uint8_t* get_data(Token _token) {
    return get_data(_token.data_mm);
}

void* get_ptr(mm_t _mm) {
    return _mm == 0 ? nullptr : gp_memory->get_addr(_mm);
}

size_t get_data_size(mm_t _mm) {
    // _mm must be a live data block: a header block is exactly the record's size and gives 0.
    return gp_memory->get_size(_mm) - packet_record_size;
}

size_t get_ptr_size(mm_t _mm) {
    return gp_memory->get_size(_mm);
}

Error eproc_alloc_header(mm_t* _mm) {
    return alloc_with_record(_mm, packet_record_size);
}
Error eproc_alloc_header(Token* _token) {
    return eproc_alloc_header(&_token->header_mm);
}

void proc_alloc_header_force(mm_t* _mm) {
    retry_until_allocated(_mm, packet_record_size);
}
void proc_alloc_header_force(Token* _token) {
    proc_alloc_header_force(&_token->header_mm);
}

Error eproc_alloc_data(mm_t* _mm, size_t _payload_size) {
    // Keeps the addition below from wrapping; a payload that close to SIZE_MAX is reported as out
    // of memory instead.
    if (_payload_size > SIZE_MAX - packet_record_size) return QUOR_ERR_EMPTY_QUOR_MEMORY_;
    return alloc_with_record(_mm, _payload_size + packet_record_size);
}
Error eproc_alloc_data(Token* _token, size_t _payload_size) {
    return eproc_alloc_data(&_token->data_mm, _payload_size);
}

void proc_alloc_data_force(mm_t* _mm, size_t _payload_size) {
    // The force variant cannot return an error, so the same overflow bound is asserted here.
    VD_ASSERT(_payload_size <= SIZE_MAX - packet_record_size);
    retry_until_allocated(_mm, _payload_size + packet_record_size);
}

bool is_clean_memory(mm_t _mm) {
    return gp_memory->is_clean_memory(_mm);
}

void safe_free_header(Token* _token) {
    gp_memory->safe_free(&_token->header_mm);
}
void safe_free_data(Token* _token) {
    gp_memory->safe_free(&_token->data_mm);
}
void safe_free_mm(mm_t* _mm) {
    gp_memory->safe_free(_mm);
}
void safe_free_token(Token* _token) {
    // Each handle is set to 0 as it is released, so a second free of the same token releases
    // nothing.
    safe_free_header(_token);
    safe_free_data(_token);
}

ref_count_t safe_add_ref_header(Token _token) {
    return gp_memory->safe_add_ref(_token.header_mm);
}
ref_count_t safe_add_ref_data(Token _token) {
    return gp_memory->safe_add_ref(_token.data_mm);
}
ref_count_t safe_add_ref_mm(mm_t _mm) {
    return gp_memory->safe_add_ref(_mm);
}
void safe_add_ref_token(Token _token) {
    safe_add_ref_header(_token);
    safe_add_ref_data(_token);
}

// Usable before initialize and after finalize: these report 0 while no allocator exists.
size_t get_live_block_count() {
    return gp_memory == nullptr ? 0 : gp_memory->get_live_count();
}
size_t get_alloc_total() {
    return gp_memory == nullptr ? 0 : gp_memory->get_alloc_total();
}
size_t get_blocks_left_at_finalize() {
    return g_blocks_left_at_finalize;
}

}  // namespace Quor36
