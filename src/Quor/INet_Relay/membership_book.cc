/*
 * Orders memberships for the book's map and counts users per membership, erasing an entry only
 * when its last user leaves.
 */
#include "membership_book.hh"

#include <tuple>

namespace Quor36 {

bool operator<(const Membership& _a, const Membership& _b) {
    return std::tie(_a.port, _a.group, _a.interface, _a.source) <
           std::tie(_b.port, _b.group, _b.interface, _b.source);
}

bool Membership_book::remove(const Membership& _m) {
    auto it = users_.find(_m);
    if (it == users_.end()) return false;
    // A decrement that still leaves users keeps the entry, and the socket stays joined.
    if (--it->second != 0) return false;
    users_.erase(it);
    return true;
}

size_t Membership_book::users(const Membership& _m) const {
    auto it = users_.find(_m);
    return it == users_.end() ? 0 : it->second;
}

}  // namespace Quor36
