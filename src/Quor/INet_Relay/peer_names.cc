/*
 * Interns names into two process-wide sets, each bounded by c_peer_name_limit; set nodes never
 * move, so each returned pointer stays valid for the process's life.
 */
#include "peer_names.hh"

#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include <Quor/struct/tcp_header.hh>

namespace Quor36 {

namespace {

class Name_table {
public:
    const char* intern(const char* _name) {
        // At most id_capacity - 1 bytes are read even without a terminator, so a longer name and
        // its cut form share one entry.
        const std::string name(_name, strnlen(_name, Tcp_header::id_capacity - 1));
        std::lock_guard<std::mutex> lock(mtx);
        auto it = names.find(name);
        if (it != names.end()) return it->c_str();
        // A name already present is found even in a full table; only a new one past the limit gets
        // null.
        if (names.size() >= c_peer_name_limit) return nullptr;
        return names.insert(name).first->c_str();
    }

private:
    std::mutex mtx;
    std::set<std::string> names;
};

}  // namespace

// The tables are never destroyed: ids outlive finalize.
const char* intern_peer_name(const char* _name) {
    static Name_table* const names = new Name_table();
    return names->intern(_name);
}

const char* intern_local_name(const char* _name) {
    static Name_table* const names = new Name_table();
    return names->intern(_name);
}

}  // namespace Quor36
