// Socket helpers and the list of the host's IPv4 interfaces. What is about the operating system
// (the socket type, the interface list, descriptor flags, the socket layer's start-up) lives in
// vd_inet_linux.hh and vd_inet_windows.hh, one of which this header includes; both offer the
// same names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Vandrel {

struct IP4_if_config {
    uint32_t inet;  // all three in network byte order
    uint32_t netmask;
    uint32_t broadcast;
    std::string name;  // "eth0"; empty where the system names interfaces otherwise (Windows)
};
using IP4_if_table = std::vector<IP4_if_config>;

// Dotted-decimal text of a network-order address.
inline std::string str_from_ip(uint32_t _ip) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", _ip & 0xFFu, (_ip >> 8) & 0xFFu, (_ip >> 16) & 0xFFu,
                  (_ip >> 24) & 0xFFu);
    return text;
}

// The network-order address b1.b2.b3.b4.
inline uint32_t inet_addr(const uint8_t& _b1, const uint8_t& _b2, const uint8_t& _b3, const uint8_t& _b4) {
    return uint32_t(_b1) | (uint32_t(_b2) << 8) | (uint32_t(_b3) << 16) | (uint32_t(_b4) << 24);
}

}  // namespace Vandrel

#ifdef _WIN32
#include "vd_inet_windows.hh"
#else
#include "vd_inet_linux.hh"
#endif
