#include "private_network.hh"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quor_test {

namespace {

bool env_is_set(const char* _name) {
    const char* value = std::getenv(_name);
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

std::string errno_text(const char* _what) { return std::string(_what) + ": " + std::strerror(errno); }

bool write_file(const char* _path, const std::string& _text) {
    int fd = ::open(_path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, _text.data(), _text.size()) == static_cast<ssize_t>(_text.size());
    ::close(fd);
    return ok;
}

// Without CAP_SYS_ADMIN a user namespace comes first; inside it we hold the capabilities that a
// network namespace needs. Mapping our ids keeps file ownership readable.
bool unshare_as_unprivileged(std::string* _why) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        *_why = errno_text("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
        return false;
    }
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    return true;
}

bool bring_loopback_up(std::string* _why) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *_why = errno_text("socket");
        return false;
    }
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok && !(req.ifr_flags & IFF_UP)) {
        req.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    if (!ok) *_why = errno_text("bringing lo up");
    ::close(fd);
    return ok;
}

// After unsharing, the only interface with an IPv4 address must be loopback.
bool only_loopback_present(std::string* _why) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        *_why = errno_text("getifaddrs");
        return false;
    }
    bool only_lo = true;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        if (!(it->ifa_flags & IFF_LOOPBACK)) {
            *_why = std::string("interface ") + it->ifa_name + " is visible inside the namespace";
            only_lo = false;
        }
    }
    ::freeifaddrs(list);
    return only_lo;
}

}  // namespace

bool enter_private_network(std::string* _why) {
    if (env_is_set(real_network_env)) {
        std::fprintf(stderr, "WARNING: %s is set: tests run on the machine's real network\n", real_network_env);
        return true;
    }
    if (env_is_set(netns_ready_env)) return bring_loopback_up(_why);
    if (::unshare(CLONE_NEWNET) != 0) {
        if (errno != EPERM || !unshare_as_unprivileged(_why)) {
            if (_why->empty()) *_why = errno_text("unshare(CLONE_NEWNET)");
            return false;
        }
    }
    return bring_loopback_up(_why) && only_loopback_present(_why);
}

}  // namespace quor_test
