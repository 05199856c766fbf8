// The holder behind a public Letter_case_: tokens of history entries, newest first. Each token
// holds one reference on its header block and one on its payload block (none when the
// message had no payload). On the sending side both halves name the same block, which then
// carries two of the references.
#pragma once

#include <vector>

#include <Quor/Memory/quor_memory.hh>
#include <Quor36/quor_history.hh>

namespace Quor36 {

struct Letter_case {
    std::vector<Token> token_vect;
};

// The entry at _index as History presents it; a record of zeros when _letter_case is null or
// has no such entry. Reads only the entry's header; takes no reference.
THistory_elem<void> read_entry(const Letter_case* _letter_case, size_t _index);

// Releases both references of a history entry. After finalize the allocator and every block
// are gone, so an entry that outlived it (a History kept in a static, an object destroyed
// late) is only forgotten.
inline void release_entry(Token* _entry) {
    if (gp_memory != nullptr) {
        _entry->free();
    } else {
        _entry->reset();
    }
}

}  // namespace Quor36
