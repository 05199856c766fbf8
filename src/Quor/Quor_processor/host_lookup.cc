/*
 * Asks the system resolver for a host name's addresses and appends the IPv4 ones to the caller's
 * list, skipping any already there; addresses of other families are ignored.
 */
#include "host_lookup.hh"

#ifndef _WIN32
#include <netdb.h>
#endif

#include <algorithm>
#include <cstring>

#include <Quor/quor_log.hh>
#include <Vandrel/vd_inet.hh>

namespace Quor36 {

bool host_addresses(const std::string& _host, std::vector<IP>* _ips_) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    // On failure the list is left as it was and the failure is logged.
    if (::getaddrinfo(_host.c_str(), nullptr, &hints, &list) != 0) {
        log_line(Log_kind::error, "failed to find~\n");
        return false;
    }
    for (const addrinfo* it = list; it != nullptr; it = it->ai_next) {
        if (it->ai_family != AF_INET) continue;
        sockaddr_in addr;
        std::memcpy(&addr, it->ai_addr, sizeof addr);
        const IP ip = addr.sin_addr.s_addr;
        if (std::find(_ips_->begin(), _ips_->end(), ip) == _ips_->end()) _ips_->push_back(ip);
    }
    ::freeaddrinfo(list);
    return true;
}

}  // namespace Quor36
