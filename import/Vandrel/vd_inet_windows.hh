// The Windows forms of the socket helpers; included by vd_inet.hh, not on their own. Link with
// ws2_32 and iphlpapi.
#pragma once

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <vector>

#include "vd_assert.hh"

namespace Vandrel {

using Socket = SOCKET;

// Windows keeps no status flags on a socket: the one mode the kit switches, non-blocking, is
// FIONBIO, and this is the only flag fflag_on and fflag_off know.
constexpr int vd_nonblocking = 1;

// Every IPv4 address of an adapter that is up, except 127.0.0.1, with its netmask (from the
// address's prefix length) and directed broadcast address. Lists at most 100 addresses, as the
// Linux form. Adapters that are not up are left out: Windows keeps the addresses of a
// disconnected adapter, and nothing sent there arrives anywhere.
inline size_t get_ip4_if_table(IP4_if_table* _table) {
    constexpr size_t max_interfaces = 100;
    constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    _table->clear();
    // The list can grow between the call that sizes it and the call that fills it.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> room;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 4 && result == ERROR_BUFFER_OVERFLOW; ++tries) {
        room.resize(size);
        result = ::GetAdaptersAddresses(AF_INET, flags, nullptr,
                                        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(room.data()), &size);
    }
    if (result == ERROR_NO_DATA) return 0;
    VD_ASSERT(result == NO_ERROR);
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(room.data()); a != nullptr; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp) continue;
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
            if (_table->size() == max_interfaces) return _table->size();
            sockaddr_in address;
            std::memcpy(&address, u->Address.lpSockaddr, sizeof address);
            const uint32_t inet = address.sin_addr.s_addr;
            if (inet == htonl(INADDR_LOOPBACK)) continue;
            const unsigned prefix = u->OnLinkPrefixLength > 32 ? 32 : u->OnLinkPrefixLength;
            const uint32_t netmask = prefix == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - prefix));
            _table->push_back(IP4_if_config{inet, netmask, inet | ~netmask, {}});
        }
    }
    return _table->size();
}

// Switches non-blocking mode (vd_nonblocking) on or off: 0, or -1 when it cannot be switched or
// _flag is another flag.
inline int fflag_on(Socket _socket, int _flag) {
    u_long on = 1;
    if (_flag != vd_nonblocking) return -1;
    return ::ioctlsocket(_socket, FIONBIO, &on) == 0 ? 0 : -1;
}

inline int fflag_off(Socket _socket, int _flag) {
    u_long off = 0;
    if (_flag != vd_nonblocking) return -1;
    return ::ioctlsocket(_socket, FIONBIO, &off) == 0 ? 0 : -1;
}

inline int closesocket(Socket _socket) {
    return ::closesocket(_socket);
}

// Winsock 2.2 must be started before the first socket and stopped after the last; each
// start-up needs its own tear-down. Both return 0 or the Winsock error.
inline int vd_inet_initialize() {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
}

inline int vd_inet_destroy() {
    return ::WSACleanup() == 0 ? 0 : ::WSAGetLastError();
}

}  // namespace Vandrel
