// Host name look-up for the address texts that name a host.
#pragma once

#include <string>
#include <vector>

#include <Quor36/quor_typedef.hh>

namespace Quor36 {

// The IPv4 addresses of a host name, in the resolver's order. False when the name does not
// resolve at all; a host with addresses of other families only gives an empty list.
bool host_addresses(const std::string& _host, std::vector<IP>* _ips_);

}  // namespace Quor36
