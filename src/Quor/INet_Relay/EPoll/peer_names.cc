/*
 * Keeps one process-wide set of names behind a mutex and hands out pointers into it, so equal
 * names share one copy.
 */
#include "peer_names.hh"

#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include <Quor/struct/tcp_header.hh>

namespace Quor36 {

const char* intern_peer_name(const char* _name) {
    static std::mutex mtx;
    static std::set<std::string>* names =
        new std::set<std::string>();  // never destroyed: ids outlive finalize
    // strnlen caps the read at id_capacity - 1 characters, so a name without a terminator is cut
    // there.
    const std::string name(_name, strnlen(_name, Tcp_header::id_capacity - 1));
    std::lock_guard<std::mutex> lock(mtx);
    auto it = names->find(name);
    if (it != names->end()) return it->c_str();
    // Checked only after the lookup, so names already kept still resolve once the limit is
    // reached.
    if (names->size() >= c_peer_name_limit) return nullptr;
    return names->insert(name).first->c_str();
}

}  // namespace Quor36
