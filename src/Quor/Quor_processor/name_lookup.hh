// Look-ups in the table of announced stubs that more than one resolver needs. The caller
// holds the registry lock.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include <Quor36/quor_typedef.hh>

namespace Quor36 {

using Remote_table = std::map<std::string, std::map<Address, int>>;

// Per name, the first address in the network with that port, in name order, up to _size.
size_t fill_by_network_and_port(const Remote_table& _table, IP _ip, IP _mask, Port _port, Address* _out,
                                size_t _size);
// The addresses of _name in the network, in table order, up to _size.
size_t fill_by_network_and_name(const Remote_table& _table, IP _ip, IP _mask, const char* _name,
                                Address* _out, size_t _size);

}  // namespace Quor36
