// Source-specific multicast membership on the UDP sockets: the joins and leaves the counting
// (membership_book.hh) asks for.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include <Quor/quor_log.hh>

#include "epoll_relay.hh"
#include "relay_steps.hh"

namespace Quor36 {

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
    return gp_relay->memberships.add(m,
                                     [&] { return set_membership(r->socket, m, IP_ADD_SOURCE_MEMBERSHIP); });
}

// Counted down even while the port has no socket: its closing has left the group already.
void drop_membership(IP _multicast_ip, IP _multicast_if, IP _source_ip, Port _port) {
    if (gp_relay == nullptr) return;
    std::lock_guard<std::recursive_mutex> refs(gp_relay->udp_refs_mutex);
    const Membership m{_port, _multicast_ip, _multicast_if, _source_ip};
    if (!gp_relay->memberships.remove(m)) return;
    if (Epoll_overlapped_ex* r = find_udp(_port)) set_membership(r->socket, m, IP_DROP_SOURCE_MEMBERSHIP);
}

size_t get_membership_users(IP _multicast_ip, IP _multicast_if, IP _source_ip, Port _port) {
    if (gp_relay == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> refs(gp_relay->udp_refs_mutex);
    return gp_relay->memberships.users(Membership{_port, _multicast_ip, _multicast_if, _source_ip});
}

// A join that fails now (the interface has gone meanwhile) is logged; its users keep their
// count and leave as usual.
void rejoin_memberships(Port _port, Socket _s) {
    gp_relay->memberships.each_of_port(_port, [&](const Membership& _m) {
        const Error joined = set_membership(_s, _m, IP_ADD_SOURCE_MEMBERSHIP);
        if (joined != QUOR_ERR_NONE_) log_socket_failure("IP_ADD_SOURCE_MEMBERSHIP", _port, joined);
    });
}

void forget_memberships() {
    gp_relay->memberships.clear();
}

}  // namespace Quor36
