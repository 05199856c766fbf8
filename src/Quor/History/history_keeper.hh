// The short history a command or information object keeps of what it sent or received: a
// bounded deque of message tokens, newest first. The command proxy records what it sent, the
// command stub what each linked proxy sent, the information stub what it published and the
// information proxy what it received.
//
// Ownership: the keeper holds one reference per half of every entry (header and payload;
// both on the same block on the sending side). push takes the caller's references, see hands
// out new ones, and an entry's references are released exactly once: when it is trimmed or
// cleared, or when the keeper is destroyed.
//
// Thread safety: every operation may be called from any thread; the keeper has its own mutex,
// innermost but for the allocator's, and never calls out while holding it (references are
// released after it is let go).
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include <Quor/History/letter_case.hh>
#include <Quor/Memory/quor_memory.hh>

namespace Quor36 {

class History_keeper {
public:
    explicit History_keeper(size_t _max_size = 1) : max_size_(_max_size) {}
    ~History_keeper() { clear(); }
    History_keeper(const History_keeper&) = delete;
    History_keeper& operator=(const History_keeper&) = delete;

    // Records _entry as the newest, taking over the references it holds, then releases the
    // oldest entries beyond the size: with size 0 the entry is released at once.
    void push(Token _entry);
    // How many entries the next push keeps. A smaller size trims nothing until that push.
    void set_size(size_t _max_size);
    // A new holder with at most _count entries, newest first, each with one more reference
    // on both halves. Never null; the caller owns it (normally hands it to a History).
    Letter_case_ see(size_t _count) const;
    // Releases every entry exactly once; the keeper is empty afterwards.
    void clear();
    size_t count() const;

private:
    mutable std::mutex mutex_;
    size_t max_size_;
    std::deque<Token> entries_;  // newest at the front
};

}  // namespace Quor36
