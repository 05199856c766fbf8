// The Linux forms of the socket helpers; included by vd_inet.hh, not on their own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "vd_assert.hh"

namespace Vandrel {

using Socket = int;

// The flag that puts a descriptor into non-blocking mode, for fflag_on and fflag_off.
constexpr int vd_nonblocking = O_NONBLOCK;

// Every IPv4 interface except 127.0.0.1, with its netmask and directed broadcast address.
// Lists at most 100 interfaces. Returns the number of entries.
inline size_t get_ip4_if_table(IP4_if_table* _table) {
    constexpr int max_interfaces = 100;
    _table->clear();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    VD_ASSERT(fd >= 0);
    std::vector<ifreq> requests(max_interfaces);
    ifconf conf{};
    conf.ifc_len = static_cast<int>(requests.size() * sizeof(ifreq));
    conf.ifc_req = requests.data();
    VD_ASSERT(::ioctl(fd, SIOCGIFCONF, &conf) == 0);
    const size_t count = static_cast<size_t>(conf.ifc_len) / sizeof(ifreq);
    for (size_t i = 0; i < count; ++i) {
        ifreq& req = requests[i];
        if (req.ifr_addr.sa_family != AF_INET) continue;
        sockaddr_in addr;
        std::memcpy(&addr, &req.ifr_addr, sizeof addr);
        const uint32_t inet = addr.sin_addr.s_addr;
        if (inet == htonl(INADDR_LOOPBACK)) continue;
        ifreq mask_req{};
        std::memcpy(mask_req.ifr_name, req.ifr_name, IFNAMSIZ);
        VD_ASSERT(::ioctl(fd, SIOCGIFNETMASK, &mask_req) == 0);
        sockaddr_in mask;
        std::memcpy(&mask, &mask_req.ifr_netmask, sizeof mask);
        const uint32_t netmask = mask.sin_addr.s_addr;
        _table->push_back(IP4_if_config{inet, netmask, inet | ~netmask,
                                        std::string(req.ifr_name, ::strnlen(req.ifr_name, IFNAMSIZ))});
    }
    ::close(fd);
    return _table->size();
}

// Sets or clears a status flag (O_NONBLOCK, say): -1 if the flags cannot be read, else the
// result of writing them back.
inline int fflag_on(int _fd, int _flag) {
    int flags = ::fcntl(_fd, F_GETFL, 0);
    if (flags == -1) return -1;
    return ::fcntl(_fd, F_SETFL, flags | _flag);
}

inline int fflag_off(int _fd, int _flag) {
    int flags = ::fcntl(_fd, F_GETFL, 0);
    if (flags == -1) return -1;
    return ::fcntl(_fd, F_SETFL, flags & ~_flag);
}

inline int closesocket(Socket _socket) {
    return ::close(_socket);
}

// Socket-layer start-up and tear-down: nothing to do on Linux.
inline int vd_inet_initialize() {
    return 0;
}
inline int vd_inet_destroy() {
    return 0;
}

}  // namespace Vandrel
