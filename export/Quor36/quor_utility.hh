// Snapshots of the table of named stubs that other processes announce.
//
// Thread safety: a snapshot is a plain object owned by one thread at a time; capture() reads
// the library's table under the library's own lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <Quor36/quor_export.hh>
#include <Quor36/quor_typedef.hh>

namespace Quor36 {

// One announced stub: its name, the seconds its entry has left, and its address (ip of the
// announcing host, port of the stub, no id).
struct Named_address {
    std::string name;
    int ttl;
    Address stub_addr;
};

class QUOR36_API Named_addresses {
public:
    Named_addresses();
    ~Named_addresses();
    Named_addresses(const Named_addresses&) = delete;
    Named_addresses& operator=(const Named_addresses&) = delete;

    // Entries in name order, and within one name by port, then ip. An index at or beyond
    // size() throws std::out_of_range. name(i) stays valid until the next capture().
    size_t size();
    const char* name(size_t _i);
    Address addr(size_t _i);
    int ttl(size_t _i);
    // Replaces the snapshot with the library's current table; without an initialized library
    // the snapshot becomes empty.
    void capture();

private:
    std::vector<Named_address>* p;
};

}  // namespace Quor36
