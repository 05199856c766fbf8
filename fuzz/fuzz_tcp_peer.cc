// Plays the far end of a TCP connection: a proxy against the relay's stub side, or a stub
// against its proxy side (chosen by the first input byte). After a well-formed greeting the
// rest of the input goes to the relay as one arbitrary stream; then the peer ends its stream
// and waits for the relay to close the connection and free everything it held.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <Quor/Memory/quor_memory.hh>

#include "fuzz_relay.hh"

namespace {

using namespace Quor36;

Address g_stub;
Port g_raw_stub_port = 0;
int g_raw_listener = -1;

sockaddr_in loopback(Port _port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = quor_fuzz::c_loopback;
    a.sin_port = htons(_port);
    return a;
}

Port port_of(int _fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

std::vector<uint8_t> greeting(const char* _id, Port _sender, Port _receiver) {
    std::vector<uint8_t> g(1024, 0);
    std::memcpy(g.data() + 892, _id, std::strlen(_id));
    g[1020] = uint8_t(_sender);
    g[1021] = uint8_t(_sender >> 8);
    g[1022] = uint8_t(_receiver);
    g[1023] = uint8_t(_receiver >> 8);
    return g;
}

// Writes what the relay will take, reading whatever it sends meanwhile (acknowledgements,
// heartbeats), so neither side blocks the other.
void pump(int _fd, const uint8_t* _data, size_t _size) {
    size_t done = 0;
    uint8_t sink[65536];
    while (done < _size) {
        pollfd p{_fd, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 5000) <= 0) std::abort();  // the relay stopped reading and writing
        if (p.revents & POLLIN) {
            if (recv(_fd, sink, sizeof sink, MSG_DONTWAIT) == 0) return;  // the relay closed
        }
        if (p.revents & (POLLERR | POLLHUP)) return;
        if (p.revents & POLLOUT) {
            ssize_t n = send(_fd, _data + done, _size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) return;
            if (n > 0) done += size_t(n);
        }
    }
}

// Ends our stream and waits for the relay's end; a relay that never closes is a finding.
void finish(int _fd) {
    shutdown(_fd, SHUT_WR);
    uint8_t sink[65536];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        pollfd p{_fd, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0) {
            ssize_t n = recv(_fd, sink, sizeof sink, 0);
            if (n <= 0) break;
        }
        if (std::chrono::steady_clock::now() > end) {
            std::fprintf(stderr, "the relay never closed the connection\n");
            std::abort();
        }
    }
    close(_fd);
}

void as_proxy(const uint8_t* _data, size_t _size) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(g_stub.port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::abort();
    std::vector<uint8_t> g = greeting("fuzz-proxy", port_of(fd), g_stub.port);
    pump(fd, g.data(), g.size());
    pump(fd, _data, _size);
    finish(fd);
}

void as_stub(const uint8_t* _data, size_t _size) {
    const Address stub(quor_fuzz::c_loopback, g_raw_stub_port);
    if (add_client(stub, "fuzz-proxy") != 0) std::abort();
    int fd = accept4(g_raw_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) std::abort();
    std::vector<uint8_t> g = greeting("fuzz-stub", g_raw_stub_port, 4000);
    pump(fd, g.data(), g.size());
    pump(fd, _data, _size);
    finish(fd);
    del_client(stub);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quor_fuzz::start_relay();
    g_stub = Address(0, 0, "fuzz-stub");
    if (add_server(&g_stub) != 0) std::abort();
    g_raw_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (bind(g_raw_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(g_raw_listener, 4) != 0)
        std::abort();
    g_raw_stub_port = port_of(g_raw_listener);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* _data, size_t _size) {
    if (_size == 0) return 0;
    const size_t baseline = get_live_block_count();
    if (_data[0] & 1) {
        as_stub(_data + 1, _size - 1);
    } else {
        as_proxy(_data + 1, _size - 1);
    }
    quor_fuzz::expect_blocks_at_most(baseline);
    return 0;
}
