// Source-specific multicast membership, counted per (port, group, interface, source): the
// kernel takes one membership per socket for each such tuple (a second join is refused), while
// several users of one UDP socket may want the same one. The count outlives the socket: when a
// port's socket is closed (its last user went) and opened again while memberships are still
// counted, they are made again on the new socket, so that no user silently stops receiving.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <tuple>

#include <Quor/quor_log.hh>

#include "epoll_relay.hh"
#include "relay_steps.hh"

namespace Quor36 {

bool operator<(const Membership& _a, const Membership& _b) {
    return std::tie(_a.port, _a.group, _a.interface, _a.source) <
           std::tie(_b.port, _b.group, _b.interface, _b.source);
}

namespace {

Error set_membership(Socket _s, const Membership& _m, int _option) {
    ip_mreq_source mreq{};
    mreq.imr_multiaddr.s_addr = _m.group;
    mreq.imr_interface.s_addr = _m.interface;
    mreq.imr_sourceaddr.s_addr = _m.source;
    if (::setsockopt(_s, IPPROTO_IP, _option, &mreq, sizeof mreq) != 0) return errno;
    return QUOR_ERR_NONE_;
}

}  // namespace

Error add_membership(IP _multicast_ip, IP _multicast_if, IP _source_ip, Port _port) {
    if (gp_relay == nullptr) return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    std::lock_guard<std::recursive_mutex> refs(gp_relay->udp_refs_mutex);
    Epoll_overlapped_ex* r = find_udp(_port);
    if (r == nullptr) return QUOR_ERR_OBJECT_IS_NOT_EXIST_;
    const Membership m{_port, _multicast_ip, _multicast_if, _source_ip};
    auto it = gp_relay->memberships.find(m);
    if (it == gp_relay->memberships.end()) {
        const Error joined = set_membership(r->socket, m, IP_ADD_SOURCE_MEMBERSHIP);
        if (joined != QUOR_ERR_NONE_) return joined;
        it = gp_relay->memberships.emplace(m, 0).first;
    }
    ++it->second;
    return QUOR_ERR_NONE_;
}

// Counted down even while the port has no socket: its closing has left the group already.
void drop_membership(IP _multicast_ip, IP _multicast_if, IP _source_ip, Port _port) {
    if (gp_relay == nullptr) return;
    std::lock_guard<std::recursive_mutex> refs(gp_relay->udp_refs_mutex);
    const Membership m{_port, _multicast_ip, _multicast_if, _source_ip};
    auto it = gp_relay->memberships.find(m);
    if (it == gp_relay->memberships.end()) return;
    if (--it->second != 0) return;
    gp_relay->memberships.erase(it);
    if (Epoll_overlapped_ex* r = find_udp(_port)) set_membership(r->socket, m, IP_DROP_SOURCE_MEMBERSHIP);
}

size_t get_membership_users(IP _multicast_ip, IP _multicast_if, IP _source_ip, Port _port) {
    if (gp_relay == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> refs(gp_relay->udp_refs_mutex);
    auto it = gp_relay->memberships.find(Membership{_port, _multicast_ip, _multicast_if, _source_ip});
    return it == gp_relay->memberships.end() ? 0 : it->second;
}

// A join that fails now (the interface has gone meanwhile) is logged; its users keep their
// count and leave as usual.
void rejoin_memberships(Port _port, Socket _s) {
    for (const auto& entry : gp_relay->memberships) {
        if (entry.first.port != _port) continue;
        const Error joined = set_membership(_s, entry.first, IP_ADD_SOURCE_MEMBERSHIP);
        if (joined != QUOR_ERR_NONE_) log_socket_failure("IP_ADD_SOURCE_MEMBERSHIP", _port, joined);
    }
}

void forget_memberships() {
    gp_relay->memberships.clear();
}

}  // namespace Quor36
