// The Linux forms of the private network namespace helpers; included by vd_netns.hh, not on
// their own.
#pragma once

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace Vandrel {

namespace netns_detail {

inline std::string errno_text(const char* _what) {
    return std::string(_what) + ": " + std::strerror(errno);
}

inline bool write_file(const char* _path, const std::string& _text) {
    int fd = ::open(_path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, _text.data(), _text.size()) == static_cast<ssize_t>(_text.size());
    ::close(fd);
    return ok;
}

// Without CAP_SYS_ADMIN a user namespace comes first; inside it we hold the capabilities that a
// network namespace needs. Mapping our ids keeps file ownership readable.
inline bool unshare_as_unprivileged(std::string* _why) {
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

}  // namespace netns_detail

// Moves the calling process into a new network namespace: directly when privileged, else
// through a new user namespace (*_user_namespace_, when given, tells which). Must run before
// the process starts any thread: a thread keeps the namespace it was created in, and a
// multithreaded process cannot enter a user namespace. False, with the reason in *_why, when
// neither way is allowed.
inline bool vd_unshare_network(std::string* _why, bool* _user_namespace_ = nullptr) {
    if (_user_namespace_ != nullptr) *_user_namespace_ = false;
    if (::unshare(CLONE_NEWNET) == 0) return true;
    if (errno != EPERM || !netns_detail::unshare_as_unprivileged(_why)) {
        if (_why->empty()) *_why = netns_detail::errno_text("unshare(CLONE_NEWNET)");
        return false;
    }
    if (_user_namespace_ != nullptr) *_user_namespace_ = true;
    return true;
}

// A new network namespace starts with loopback down.
inline bool vd_bring_loopback_up(std::string* _why) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *_why = netns_detail::errno_text("socket");
        return false;
    }
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok && !(req.ifr_flags & IFF_UP)) {
        req.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    if (!ok) *_why = netns_detail::errno_text("bringing lo up");
    ::close(fd);
    return ok;
}

// True when loopback is the only interface with an IPv4 address; else names the first other.
inline bool vd_only_loopback_present(std::string* _why) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        *_why = netns_detail::errno_text("getifaddrs");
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

// The whole move: a new network namespace, loopback up, and the check that nothing else is
// there. Same rule as vd_unshare_network: before any thread.
inline bool vd_enter_loopback_namespace(std::string* _why, bool* _user_namespace_ = nullptr) {
    return vd_unshare_network(_why, _user_namespace_) && vd_bring_loopback_up(_why) &&
           vd_only_loopback_present(_why);
}

}  // namespace Vandrel
