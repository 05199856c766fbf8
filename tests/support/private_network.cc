#include "private_network.hh"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <Vandrel/vd_netns.hh>

namespace quor_test {

namespace {

bool env_is_set(const char* _name) {
    const char* value = std::getenv(_name);
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// Multicast on loopback, as a host's LAN interface has it: the MULTICAST flag, and the
// multicast range routed to lo for a sender that names no interface. Made only inside the
// namespace this process has just created for itself, never in one it was given.
bool enable_loopback_multicast(std::string* _why) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *_why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok && !(req.ifr_flags & IFF_MULTICAST)) {
        req.ifr_flags |= IFF_MULTICAST;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    if (ok) {
        rtentry route{};
        auto set = [](sockaddr* _to, const char* _ip) {
            sockaddr_in* in = reinterpret_cast<sockaddr_in*>(_to);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = ::inet_addr(_ip);
        };
        set(&route.rt_dst, "224.0.0.0");
        set(&route.rt_genmask, "240.0.0.0");
        char device[] = "lo";
        route.rt_dev = device;
        route.rt_flags = RTF_UP;
        ok = ::ioctl(fd, SIOCADDRT, &route) == 0 || errno == EEXIST;
    }
    if (!ok) *_why = std::string("multicast on lo: ") + std::strerror(errno);
    ::close(fd);
    return ok;
}

}  // namespace

bool enter_private_network(std::string* _why) {
    if (env_is_set(real_network_env)) {
        std::fprintf(stderr, "WARNING: %s is set: tests run on the machine's real network\n",
                     real_network_env);
        return true;
    }
    if (env_is_set(netns_ready_env)) return Vandrel::vd_bring_loopback_up(_why);
    return Vandrel::vd_enter_loopback_namespace(_why) && enable_loopback_multicast(_why);
}

}  // namespace quor_test
