/*
 * Implements History_keeper's operations under its mutex. push and clear move the entries that
 * leave the deque into a local vector and release them only after the lock is let go. see copies
 * entries and references them while still holding the lock.
 */
#include "history_keeper.hh"

#include <algorithm>
#include <utility>
#include <vector>

namespace Quor36 {

namespace {

void release_all(std::vector<Token>& _tokens) {
    for (Token& t : _tokens)
        release_entry(&t);
}

}  // namespace

void History_keeper::push(Token _entry) {
    // Collects the entries trimmed off. For example, with max_size_ 2 and two entries, a push
    // makes three, and the oldest moves here to be released after unlocking.
    std::vector<Token> trimmed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_front(_entry);
        while (entries_.size() > max_size_) {
            trimmed.push_back(entries_.back());
            entries_.pop_back();
        }
    }
    release_all(trimmed);
}

void History_keeper::set_size(size_t _max_size) {
    std::lock_guard<std::mutex> lock(mutex_);
    max_size_ = _max_size;
}

Letter_case_ History_keeper::see(size_t _count) const {
    // Allocated before the lock is taken, so the allocation stays outside the critical section.
    Letter_case_ holder = new Letter_case;
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = std::min(_count, entries_.size());
    holder->token_vect.assign(entries_.begin(), entries_.begin() + std::ptrdiff_t(n));
    // Referenced under the lock: a concurrent trim must not release an entry before the
    // holder has its own references.
    for (const Token& t : holder->token_vect)
        safe_add_ref_token(t);
    return holder;
}

void History_keeper::clear() {
    std::vector<Token> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.assign(entries_.begin(), entries_.end());
        entries_.clear();
    }
    release_all(all);
}

size_t History_keeper::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace Quor36
