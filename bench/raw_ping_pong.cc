/*
 * Measures raw TCP round trips on loopback: a server echoes frames made of a 20-byte header, whose
 * bytes 16 to 19 hold the payload length in host byte order, and that payload; a client sends a
 * fixed frame and times each echo. start_raw_echo_server runs first and its port goes to
 * raw_round_trips. The accept thread and each connection's thread are detached.
 */
#include "raw_ping_pong.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quor_bench {

namespace {

// Loops until all _n bytes have moved; false on an error or a closed peer (0). MSG_NOSIGNAL makes
// a write to a closed peer an error instead of SIGPIPE.
bool io_all(int _fd, void* _buf, size_t _n, bool _write) {
    auto* p = static_cast<uint8_t*>(_buf);
    while (_n > 0) {
        const ssize_t r = _write ? ::send(_fd, p, _n, MSG_NOSIGNAL) : ::recv(_fd, p, _n, 0);
        if (r <= 0) return false;
        p += r;
        _n -= size_t(r);
    }
    return true;
}

// Turns off Nagle so each small frame goes out at once.
void no_delay(int _fd) {
    int one = 1;
    ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void echo_connection(int _fd) {
    no_delay(_fd);
    std::vector<uint8_t> buf(20);
    for (;;) {
        if (!io_all(_fd, buf.data(), 20, false)) break;
        uint32_t size;
        // The buffer grows to header plus payload, and the whole frame is written back unchanged.
        std::memcpy(&size, buf.data() + 16, 4);
        buf.resize(20 + size);
        if (!io_all(_fd, buf.data() + 20, size, false)) break;
        if (!io_all(_fd, buf.data(), 20 + size, true)) break;
    }
    ::close(_fd);
}

}  // namespace

uint16_t start_raw_echo_server() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick one; getsockname reads it back.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0)
        throw std::runtime_error("raw echo server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread([listener] {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            std::thread(echo_connection, fd).detach();
        }
    }).detach();
    return ntohs(addr.sin_port);
}

// Times _warmup + _count round trips of a 0x5A-filled payload, in seconds, keeping only the last
// _count; throws on any failure.
std::vector<double> raw_round_trips(uint16_t _port, size_t _payload, size_t _warmup, size_t _count) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(_port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("raw client: cannot connect");
    no_delay(fd);
    std::vector<uint8_t> out(20 + _payload, 0x5A), in(20 + _payload);
    const uint32_t size = uint32_t(_payload);
    std::memcpy(out.data() + 16, &size, 4);
    std::vector<double> times;
    times.reserve(_count);
    for (size_t i = 0; i < _warmup + _count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!io_all(fd, out.data(), out.size(), true) || !io_all(fd, in.data(), in.size(), false))
            throw std::runtime_error("raw client: connection lost");
        if (i >= _warmup)
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    ::close(fd);
    return times;
}

}  // namespace quor_bench
