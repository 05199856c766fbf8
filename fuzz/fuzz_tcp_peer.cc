// Plays the far end of a TCP connection: a proxy against the relay's stub side, or a stub
// against its proxy side (bit 0 of the first input byte). After a well-formed greeting the
// rest of the input goes to the relay as one arbitrary stream; then the peer ends its stream
// and waits for the relay to close the connection and free everything it held.
//
// With bit 1 set the connection leads past the relay into the library itself: the proxy peer
// talks to a stub with an event object of code 1 (which notifies whoever the stream linked),
// and the stub peer to a proxy whose event, command (code 2) and information (3) it has linked
// first, so that link messages and data reach both sides' link machinery. Both also serve an
// answered request (4: call, callback) and an acknowledged one (5: signal, signalback).
//
// With bit 2 set the 132 bytes after the first byte are the tail of the peer's greeting, sent as
// they are: its name (128 bytes, ended or not) and the two ports, among them the gate port the
// relay adopts. The stream follows them.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <Quor/Memory/quor_memory.hh>
#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/endpoint_access.hh>
#include <Quor36/quor.hh>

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

constexpr size_t c_greeting_tail_offset = 892;
constexpr size_t c_greeting_tail_size = 1024 - c_greeting_tail_offset;
// The greeting tail of the input being run (bit 2), or null for a well-formed greeting.
const uint8_t* g_greeting_tail = nullptr;

std::vector<uint8_t> greeting(const char* _id, Port _sender, Port _receiver) {
    std::vector<uint8_t> g(1024, 0);
    if (g_greeting_tail != nullptr) {
        std::memcpy(g.data() + c_greeting_tail_offset, g_greeting_tail, c_greeting_tail_size);
        return g;
    }
    std::memcpy(g.data() + c_greeting_tail_offset, _id, std::strlen(_id));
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

// A connection the peer cannot make ends the run; the reason tells a refusing listener from a
// machine out of ports.
void connect_or_abort(int _fd, Port _port) {
    sockaddr_in to = loopback(_port);
    if (connect(_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return;
    std::fprintf(stderr, "connecting to port %u failed: %s\n", unsigned(_port), std::strerror(errno));
    std::abort();
}

void as_proxy(const uint8_t* _data, size_t _size) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect_or_abort(fd, g_stub.port);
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

// The library behind bit 1: a processor over the running relay, a stub and a proxy (toward a
// raw listener of ours) that serve one code of each link pattern and a request each way. The
// proxy's three links are made by the target itself before the stream; toward the stub the
// stream may ask for, confirm or end links, and both ways it may send requests, answers and data
// to any of them.
constexpr Msg_code c_link_code = 1;
constexpr Msg_code c_command_code = 2;
constexpr Msg_code c_information_code = 3;
constexpr Msg_code c_request_code = 4;  // call toward the stub, callback toward the proxy
constexpr Msg_code c_signal_code = 5;   // signal toward the stub, signalback toward the proxy
constexpr Pksize c_answer_max = 64;
Stub* g_lib_stub = nullptr;
Stub_event* g_lib_event = nullptr;
Proxy* g_lib_proxy = nullptr;
Proxy_event* g_lib_proxy_event = nullptr;
Proxy_command* g_lib_proxy_command = nullptr;
Proxy_information* g_lib_proxy_information = nullptr;
// Built after the endpoint and its first object, destroyed before them.
std::vector<Stub*> g_lib_stub_others;
std::vector<Proxy*> g_lib_proxy_others;
Port g_lib_stub_port = 0;
Port g_raw_link_stub_port = 0;
int g_raw_link_listener = -1;

bool is_library_traffic(const Packet* _pkt) {
    if (_pkt->header.gport != 0) return _pkt->dst.port == g_lib_stub_port;
    return _pkt->src.port == g_raw_link_stub_port;
}

std::vector<uint8_t> header(uint8_t _type, uint16_t _code, uint16_t _num) {
    std::vector<uint8_t> h(20, 0);
    h[0] = 0x02;
    h[1] = _type;
    h[4] = h[5] = 0xFF;  // infinite limit
    h[8] = uint8_t(_code);
    h[9] = uint8_t(_code >> 8);
    h[10] = uint8_t(_num);
    h[11] = uint8_t(_num >> 8);
    return h;
}

// Reads exactly _n bytes off _fd; aborts after a few seconds (the library stopped talking).
void read_exact(int _fd, uint8_t* _out, size_t _n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t have = 0;
    while (have < _n) {
        if (std::chrono::steady_clock::now() > end) {
            std::fprintf(stderr, "the library's proxy stopped talking\n");
            std::abort();
        }
        pollfd p{_fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(_fd, _out + have, _n - have, 0);
        if (n <= 0) std::abort();
        have += size_t(n);
    }
}

// Reads messages off _fd until a link request of the library's proxy arrives (event, command or
// information over the connection); the confirm that answers it.
std::vector<uint8_t> read_link_request_and_confirm(int _fd) {
    for (;;) {
        uint8_t h[20];
        read_exact(_fd, h, sizeof h);
        std::vector<uint8_t> payload(size_t(h[16] | h[17] << 8 | h[18] << 16 | uint32_t(h[19]) << 24));
        if (!payload.empty()) read_exact(_fd, payload.data(), payload.size());
        if (h[1] == 64 || h[1] == 80 || h[1] == 96)
            return header(uint8_t(h[1] + 1), uint16_t(h[8] | h[9] << 8), uint16_t(h[10] | h[11] << 8));
    }
}

template <typename F>
bool within(F _condition, double _seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(_seconds);
    while (!_condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void as_proxy_of_library(const uint8_t* _data, size_t _size) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect_or_abort(fd, g_lib_stub_port);
    std::vector<uint8_t> g = greeting("fuzz-proxy", port_of(fd), g_lib_stub_port);
    pump(fd, g.data(), g.size());
    pump(fd, _data, _size);
    g_lib_event->notify("fuzz", 4);  // reaches whatever the stream linked
    finish(fd);
}

// Links one of the library proxy's objects: asks, answers its request with a confirm, awaits.
template <typename Ask, typename Await>
void link_proxy(int _fd, const char* _what, Ask _ask, Await _await) {
    Promise_ promise = _ask();
    const std::vector<uint8_t> confirm = read_link_request_and_confirm(_fd);
    pump(_fd, confirm.data(), confirm.size());
    const Error error = _await(promise);
    if (error != QUOR_ERR_NONE_) {
        std::fprintf(stderr, "the library's proxy did not link its %s: %s\n", _what, get_err_str(error));
        std::abort();
    }
}

void as_stub_of_library(const uint8_t* _data, size_t _size) {
    _Proxy* proxy = Endpoint_access::impl(g_lib_proxy);
    quor_fuzz::create_proxy(g_lib_proxy, Address(quor_fuzz::c_loopback, g_raw_link_stub_port));
    int fd = accept4(g_raw_link_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) std::abort();
    std::vector<uint8_t> theirs(1024);
    read_exact(fd, theirs.data(), theirs.size());
    std::vector<uint8_t> g = greeting("fuzz-stub", g_raw_link_stub_port, 4001);
    pump(fd, g.data(), g.size());
    if (!within([] { return g_lib_proxy->is_connected(); }, 5)) std::abort();
    link_proxy(
        fd, "event", [] { return g_lib_proxy_event->async_link(5.0); },
        [](Promise_ _p) { return g_lib_proxy_event->await_link_return(_p, nullptr); });
    link_proxy(
        fd, "command", [] { return g_lib_proxy_command->async_link(5.0); },
        [](Promise_ _p) { return g_lib_proxy_command->await_link_return(_p, nullptr); });
    link_proxy(
        fd, "information", [] { return g_lib_proxy_information->async_link(true, 5.0); },
        [](Promise_ _p) { return g_lib_proxy_information->await_link_return(_p, nullptr); });
    pump(fd, _data, _size);
    finish(fd);
    // The lost connection tears the proxy down after its message; then it may connect again.
    auto torn_down = [proxy] {
        std::shared_lock<std::shared_mutex> registry(gp_processor->mutex_01);
        return !proxy->is_created();
    };
    if (!within(torn_down, 10)) {
        std::fprintf(stderr, "the library's proxy was never torn down\n");
        std::abort();
    }
}

void start_library() {
    install_endpoint_ops();
    new Quor_processor(2, 16, 1, 0);
    g_lib_stub = new Stub();
    g_lib_event = new Stub_event(c_link_code, *g_lib_stub);
    g_lib_stub_others = {new Stub_command(c_command_code, *g_lib_stub),
                         new Stub_information(c_information_code, *g_lib_stub),
                         new Stub_call(c_request_code, c_answer_max, *g_lib_stub),
                         new Stub_signal(c_signal_code, *g_lib_stub, nullptr)};
    if (g_lib_stub->start("", &g_lib_stub_port) != QUOR_ERR_NONE_) std::abort();
    g_lib_proxy = new Proxy();
    g_lib_proxy_event = new Proxy_event(c_link_code, *g_lib_proxy);
    g_lib_proxy_command = new Proxy_command(c_command_code, *g_lib_proxy);
    g_lib_proxy_information = new Proxy_information(c_information_code, *g_lib_proxy);
    g_lib_proxy_others = {g_lib_proxy_command, g_lib_proxy_information,
                          new Proxy_callback(c_request_code, c_answer_max, *g_lib_proxy),
                          new Proxy_signalback(c_signal_code, *g_lib_proxy, nullptr)};
    g_raw_link_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (bind(g_raw_link_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(g_raw_link_listener, 4) != 0)
        std::abort();
    g_raw_link_stub_port = port_of(g_raw_link_listener);
    quor_fuzz::forward_to_library(&is_library_traffic);
    // Runs before the relay is taken down (registered after it).
    std::atexit([] {
        for (Proxy* object : g_lib_proxy_others)
            delete object;
        delete g_lib_proxy_event;  // stops the proxy
        delete g_lib_proxy;
        for (Stub* object : g_lib_stub_others)
            delete object;
        delete g_lib_event;  // stops the stub
        delete g_lib_stub;
        quor_fuzz::forward_to_library(nullptr);
        delete gp_processor;
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quor_fuzz::start_relay();
    start_library();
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
    const uint8_t* stream = _data + 1;
    size_t stream_size = _size - 1;
    g_greeting_tail = nullptr;
    if ((_data[0] & 4) != 0) {
        if (stream_size < c_greeting_tail_size) return 0;
        g_greeting_tail = stream;
        stream += c_greeting_tail_size;
        stream_size -= c_greeting_tail_size;
    }
    const size_t baseline = get_live_block_count();
    switch (_data[0] & 3) {
        case 0:
            as_proxy(stream, stream_size);
            break;
        case 1:
            as_stub(stream, stream_size);
            break;
        case 2:
            as_proxy_of_library(stream, stream_size);
            break;
        default:
            as_stub_of_library(stream, stream_size);
            break;
    }
    quor_fuzz::expect_blocks_at_most(baseline);
    return 0;
}
