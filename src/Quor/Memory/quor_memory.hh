// Messages as tokens of reference-counted blocks.
//
// A message lives in at most two blocks: a header block holding one Packet record, and an
// optional data block holding a Packet record followed at once by the payload. Before a message
// goes onto a network, its header packet is copied into the data block's record, so the 20
// wire-header bytes and the payload lie back to back.
//
// Ownership rule, followed everywhere in the library:
//   - whoever holds a Token holds one reference to each of its blocks;
//   - copying a Token adds no reference; handing it to a queue or a function hands the
//     reference over;
//   - a holder that keeps a copy while passing one on first adds a reference
//     (safe_add_ref_token);
//   - a holder that is done releases (Token::free). The last release destroys the block.
// Raw pointers into a block (Packet*, payload bytes) never own anything.
#pragma once

#include <cstddef>
#include <cstdint>

#include <Quor/struct/packet.hh>
#include <Quor36/quor_error.hh>

#include "ref_memory.hh"

namespace Quor36 {

extern Ref_memory* gp_memory;

void initialize_memory();
void finalize_memory();
void print_memory();

struct Token;

// The size of the record that starts every block (R): header blocks are exactly R bytes.
constexpr size_t packet_record_size = sizeof(Packet);

Packet* get_header(mm_t _mm);  // the record at the start of the block; null for handle 0
Packet* get_header(Token _token);
uint8_t* get_data(mm_t _mm);  // payload of a data block; null for handle 0
uint8_t* get_data(Token _token);
void* get_ptr(mm_t _mm);         // usable bytes; null for handle 0
size_t get_data_size(mm_t _mm);  // payload size of a data block
size_t get_ptr_size(mm_t _mm);   // usable size

Error eproc_alloc_header(mm_t* _mm);
Error eproc_alloc_header(Token* _token);
void proc_alloc_header_force(mm_t* _mm);  // retries every 100 microseconds until it succeeds
void proc_alloc_header_force(Token* _token);
Error eproc_alloc_data(mm_t* _mm, size_t _payload_size);
Error eproc_alloc_data(Token* _token, size_t _payload_size);
void proc_alloc_data_force(mm_t* _mm, size_t _payload_size);
bool is_clean_memory(mm_t _mm);

void safe_free_header(Token* _token);
void safe_free_data(Token* _token);
void safe_free_mm(mm_t* _mm);
void safe_free_token(Token* _token);  // header first, then data
ref_count_t safe_add_ref_header(Token _token);
ref_count_t safe_add_ref_data(Token _token);
ref_count_t safe_add_ref_mm(mm_t _mm);
void safe_add_ref_token(Token _token);  // header first, then data

// Leak checks for tests and diagnostics: live blocks and the sum of their sizes, and how many
// blocks were still alive when the allocator was last destroyed (by finalize).
size_t get_live_block_count();
size_t get_alloc_total();
size_t get_blocks_left_at_finalize();

struct Token {
    mm_t header_mm = 0;
    mm_t data_mm = 0;

    bool has_header() const { return header_mm != 0; }
    bool has_data() const { return data_mm != 0; }
    // Forget the handles without releasing: the references have been handed elsewhere.
    void reset() { header_mm = data_mm = 0; }
    void reset_data() { data_mm = 0; }
    // Take _token's handle and a reference to it. The handle held before is not released.
    void set_header(Token _token) {
        header_mm = _token.header_mm;
        safe_add_ref_mm(header_mm);
    }
    void set_data(Token _token) {
        data_mm = _token.data_mm;
        safe_add_ref_mm(data_mm);
    }
    void ref_header() { safe_add_ref_mm(header_mm); }
    void ref_data() { safe_add_ref_mm(data_mm); }
    void free() { safe_free_token(this); }
    void free_header() { safe_free_header(this); }
    void free_data() { safe_free_data(this); }
    Packet* get_header_packet() const { return get_header(header_mm); }
    Packet* get_data_packet() const { return get_header(data_mm); }
    uint8_t* get_data() const { return Quor36::get_data(data_mm); }
    void alloc_header_force() { proc_alloc_header_force(&header_mm); }
    Error alloc_header() { return eproc_alloc_header(&header_mm); }
    Error alloc_data(size_t _payload_size) { return eproc_alloc_data(&data_mm, _payload_size); }
};

}  // namespace Quor36
