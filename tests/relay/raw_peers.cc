/*
 * Raw IPv4 sockets that bypass the relay, used to play its peers in tests: bound UDP sockets with
 * broadcast enabled, a sendto wrapper that returns errno-style codes, a listener whose single
 * backlog slot is already taken, and a greeted proxy connection paired with the relay's own socket
 * for it. greeted_server_peer reads gp_relay's establish_server_map under its lock, so the relay
 * must already be running.
 */
#include "raw_peers.hh"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace relay_test {

namespace {

// _ip is stored as given, so it must already be in network byte order; only the port goes through
// htons.
sockaddr_in address_of(IP _ip, Port _port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = _ip;
    a.sin_port = htons(_port);
    return a;
}

}  // namespace

int raw_udp(IP _ip, Port _port, bool _reuse) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    int on = 1;
    // SO_REUSEADDR is set only on request, which lets this socket bind a port another socket
    // already holds.
    if (_reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a = address_of(_ip, _port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    return fd;
}

int send_raw(int _fd, IP _to, Port _port, const Bytes& _bytes) {
    sockaddr_in a = address_of(_to, _port);
    const ssize_t n =
        ::sendto(_fd, _bytes.data(), _bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // 0 only when the whole datagram went out; a failed sendto returns its errno, and a shorter
    // send is reported as EMSGSIZE.
    if (n == ssize_t(_bytes.size())) return 0;
    return n < 0 ? errno : EMSGSIZE;
}

// A backlog of 0 leaves room for exactly one connection, which the filler takes.
Full_listener::Full_listener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = address_of(c_loopback, 0);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(listener_, 0), 0) << std::strerror(errno);
    // Binding to port 0 lets the kernel choose, so the port is read back from the bound socket.
    port = local_port_of(listener_);
    filler_ = raw_connect(port);
}

Full_listener::~Full_listener() {
    ::close(filler_);
    ::close(listener_);
}

Server_peer greeted_server_peer(Port _stub_port, const std::string& _name) {
    Server_peer p;
    p.peer = greeted_raw_proxy(_stub_port, _name);
    p.proxy = Address(c_loopback, local_port_of(p.peer));
    // The relay files the connection under loopback plus the raw socket's local port; if the entry
    // never appears, relay_fd keeps Server_peer's initial value, because eventually's result is
    // ignored.
    auto established = [&] {
        std::lock_guard<std::recursive_mutex> lock(gp_relay->establish_server_map_lock);
        auto it = gp_relay->establish_server_map.find(p.proxy);
        if (it == gp_relay->establish_server_map.end()) return false;
        p.relay_fd = it->second->socket;
        return true;
    };
    eventually(established);
    return p;
}

}  // namespace relay_test
