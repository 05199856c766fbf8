// Source-specific multicast memberships, counted per (port, group, interface, source): the
// kernel takes one membership per socket for each such tuple (a second join is refused), while
// several users of one UDP socket may want the same one. The count outlives the socket: when a
// port's socket is closed (its last user went) and opened again while memberships are still
// counted, they are made again on the new socket, so that no user silently stops receiving.
// The backend joins and leaves with its own calls, where the book says so; the caller keeps
// the book under its own lock.
#pragma once

#include <cstddef>
#include <map>

#include <Quor36/quor_error.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

struct Membership {
    Port port;
    IP group;
    IP interface;
    IP source;
};
bool operator<(const Membership& _a, const Membership& _b);

class Membership_book {
public:
    // One more user of _m. The first one is joined by _join() (an Error); a refused join counts
    // no one and is returned.
    template <typename Join>
    Error add(const Membership& _m, Join _join) {
        auto it = users_.find(_m);
        if (it == users_.end()) {
            const Error joined = _join();
            if (joined != QUOR_ERR_NONE_) return joined;
            it = users_.emplace(_m, 0).first;
        }
        ++it->second;
        return QUOR_ERR_NONE_;
    }

    // One user fewer of a counted membership; true when that was the last one: the socket, if
    // its port still has one, is to leave the group.
    bool remove(const Membership& _m);

    size_t users(const Membership& _m) const;

    // _join(membership) for each counted membership of _port (its socket was opened again).
    template <typename Join>
    void each_of_port(Port _port, Join _join) const {
        for (const auto& entry : users_)
            if (entry.first.port == _port) _join(entry.first);
    }

    void clear() { users_.clear(); }

private:
    std::map<Membership, size_t> users_;
};

}  // namespace Quor36
