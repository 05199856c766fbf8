#include "loopback_routes.hh"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quor36_app {

namespace {

// One IPv4 route; table, type and scope take the kernel's RT_TABLE_, RTN_ and RT_SCOPE_ values.
struct Route {
    unsigned char table;
    unsigned char type;
    unsigned char scope;
    uint32_t destination;  // network byte order
    unsigned char prefix_length;
    uint32_t preferred_source;  // network byte order; 0: none
};

// One RTM_NEWROUTE on lo, acknowledged by the kernel; an existing route counts as success.
bool add_route(const Route& _route, std::string* _why_) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        *_why_ = std::string("netlink socket: ") + std::strerror(errno);
        return false;
    }
    // Header, route message and room for up to three 4-byte attributes of 8 bytes each once
    // aligned; zero-initialised, so fields not set here reach the kernel as 0.
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_NEWROUTE;
    // NLM_F_ACK makes the kernel answer with NLMSG_ERROR even on success; NLM_F_EXCL makes an
    // existing route fail with EEXIST, which is accepted below.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = _route.prefix_length;
    request.route.rtm_table = _route.table;
    request.route.rtm_protocol = RTPROT_BOOT;
    request.route.rtm_scope = _route.scope;
    request.route.rtm_type = _route.type;
    // Appends one 4-byte attribute at the aligned end of the message and grows nlmsg_len: 28 bytes
    // of header and rtmsg, then 36 after RTA_DST, 44 after RTA_OIF, 52 with RTA_PREFSRC.
    auto add_attribute = [&](unsigned short _type, uint32_t _value) {
        auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                                    NLMSG_ALIGN(request.header.nlmsg_len));
        attribute->rta_type = _type;
        attribute->rta_len = RTA_LENGTH(sizeof _value);
        std::memcpy(RTA_DATA(attribute), &_value, sizeof _value);
        request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    };
    add_attribute(RTA_DST, _route.destination);
    add_attribute(RTA_OIF, ::if_nametoindex("lo"));
    if (_route.preferred_source != 0) add_attribute(RTA_PREFSRC, _route.preferred_source);
    bool ok = ::send(fd, &request, request.header.nlmsg_len, 0) == ssize_t(request.header.nlmsg_len);
    // error keeps the send's errno; after a successful send the kernel's acknowledgement replaces
    // it below.
    int error = ok ? 0 : errno;
    char answer[512];
    const ssize_t n = ok ? ::recv(fd, answer, sizeof answer, 0) : -1;
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (ok) {
        // The reply must hold at least a header plus nlmsgerr and be of type NLMSG_ERROR,
        // otherwise the result is EPROTO; the kernel stores a negative errno (0 on success) in
        // nlmsgerr::error, hence the negation.
        ok = n >= ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr))) && header->nlmsg_type == NLMSG_ERROR;
        error = ok ? -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error : EPROTO;
        ok = error == 0 || error == EEXIST;
    }
    ::close(fd);
    if (!ok) *_why_ = std::string("adding a route on lo: ") + std::strerror(error);
    return ok;
}

// Reads lo's interface flags and writes them back with IFF_MULTICAST only when it is missing, so
// an already set flag needs no second ioctl.
bool set_multicast_flag(std::string* _why_) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *_why_ = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok && !(request.ifr_flags & IFF_MULTICAST)) {
        request.ifr_flags |= IFF_MULTICAST;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!ok) *_why_ = std::string("setting lo's multicast flag: ") + std::strerror(errno);
    ::close(fd);
    return ok;
}

}  // namespace

bool route_broadcast_and_multicast_on_loopback(std::string* _why_) {
    const Route limited_broadcast{RT_TABLE_LOCAL,        RTN_BROADCAST, RT_SCOPE_LINK, 0xFFFFFFFFu, 32,
                                  htonl(INADDR_LOOPBACK)};
    const Route multicast{RT_TABLE_MAIN, RTN_UNICAST, RT_SCOPE_LINK, htonl(0xE0000000u), 4, 0};
    // Short-circuit order: the multicast route is added only after lo has the multicast flag, and
    // *_why_ holds the reason from whichever step failed.
    return add_route(limited_broadcast, _why_) && set_multicast_flag(_why_) && add_route(multicast, _why_);
}

}  // namespace quor36_app
