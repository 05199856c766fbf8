// The host's interfaces as GetAdaptersAddresses lists them, with each IPv4 address's prefix, and
// the netmasks of the older GetIpAddrTable beside them.
// clang-format off
#include <winsock2.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdlib>

#include "probe.hh"
#include "probes.hh"

namespace quor_probe {

namespace {

std::string dotted(const in_addr& _address) {
    // Sixteen bytes hold the longest dotted form, fifteen characters and the terminator. The
    // buffer starts empty, so a failed conversion returns empty text rather than garbage.
    char text[16] = "";
    ::inet_ntop(AF_INET, &_address, text, sizeof text);
    return text;
}

}  // namespace

Outcome probe_adapters() {
    // The buffer starts at 16 KiB. When it is too small, GetAdaptersAddresses writes the size it
    // needs into size and returns ERROR_BUFFER_OVERFLOW. The next pass resizes to that size, with
    // at most four passes in all.
    std::vector<unsigned char> room(16 * 1024);
    ULONG size = static_cast<ULONG>(room.size());
    // Skipping the anycast, multicast and DNS server lists leaves only the unicast addresses,
    // which are the only ones read below.
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 4 && result == ERROR_BUFFER_OVERFLOW; ++tries) {
        room.resize(size);
        result = ::GetAdaptersAddresses(AF_INET, flags, nullptr,
                                        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(room.data()), &size);
    }
    if (result != NO_ERROR) return fails("GetAdaptersAddresses: " + error_text(result));
    std::string listed;
    bool loopback_seen = false, expected_seen = false, other_seen = false;
    // The adapter records and their address lists all point inside room, so room must not be
    // resized or freed while this walk runs.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(room.data()); a != nullptr; a = a->Next) {
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            if (u->Address.lpSockaddr->sa_family != AF_INET) continue;
            const auto* in = reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr);
            const std::string entry = dotted(in->sin_addr) + "/" + std::to_string(u->OnLinkPrefixLength);
            listed += (listed.empty() ? "" : ", ") + entry + " (type " + std::to_string(a->IfType) +
                      (a->OperStatus == IfOperStatusUp ? ", up" : ", not up") + ")";
            if (entry == "127.0.0.1/8" && a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
                loopback_seen = true;
            } else if (entry == options().expect_interface) {
                expected_seen = true;
            } else {
                other_seen = true;
            }
        }
    }
    // The older table carries the netmask itself.
    std::string masks;
    ULONG table_size = 0;
    // The first call passes no table and a size of 0 only to learn the size needed. Any other
    // result leaves masks empty, and the verdict does not depend on it.
    if (::GetIpAddrTable(nullptr, &table_size, FALSE) == ERROR_INSUFFICIENT_BUFFER) {
        std::vector<unsigned char> table_room(table_size);
        auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(table_room.data());
        if (::GetIpAddrTable(table, &table_size, FALSE) == NO_ERROR)
            for (DWORD i = 0; i < table->dwNumEntries; ++i) {
                in_addr address{}, mask{};
                address.s_addr = table->table[i].dwAddr;
                mask.s_addr = table->table[i].dwMask;
                masks += (masks.empty() ? "" : ", ") + dotted(address) + " mask " + dotted(mask);
            }
    }
    const std::string detail = "GetAdaptersAddresses: " + listed + "; GetIpAddrTable: " + masks;
    // With no --expect-interface given, the expected-interface check is waived.
    const bool expected_ok = options().expect_interface.empty() || expected_seen;
    // The netmasks from GetIpAddrTable only go into the detail text. Only the GetAdaptersAddresses
    // classification decides the verdict.
    if (loopback_seen && expected_ok && !other_seen) return works(detail);
    return differs(detail + " (expected 127.0.0.1/8 on a loopback adapter" +
                   (options().expect_interface.empty() ? "" : " and " + options().expect_interface) +
                   ", nothing else)");
}

}  // namespace quor_probe
