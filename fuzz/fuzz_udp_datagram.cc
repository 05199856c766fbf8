// Feeds one arbitrary datagram to a relay UDP socket twice: from an unrelated port, and from the
// socket's own port on another loopback address, which is how a stub's cast or multicast
// information arrives. Datagrams of the datagram and information_udp types go on into the
// library, where a proxy of the stub at that address serves codes 1 and 2 with a Proxy_datagram
// and a Proxy_information each; everything else goes to the recording sink. Then a well-formed
// sentinel datagram follows from the unrelated port; once the sentinel has been delivered the
// arbitrary ones have been handled by the relay, and every block they may have taken must be free
// again once the library has handled them.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <Quor/Memory/quor_memory.hh>
#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/SDK/endpoint_access.hh>
#include <Quor36/quor.hh>

#include "fuzz_relay.hh"

namespace {

using namespace Quor36;

constexpr Msg_code c_sentinel = 0xFFFF;
constexpr IP c_loopback2 = 0x0200007F;  // 127.0.0.2
Port g_port = 0;
int g_sender = -1;
int g_stub_sender = -1;

void send_to_relay(int _from, const uint8_t* _data, size_t _size) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = quor_fuzz::c_loopback;
    to.sin_port = htons(g_port);
    sendto(_from, _data, _size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

int bound_socket(IP _ip, Port _port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = _ip;
    a.sin_port = htons(_port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    return fd;
}

Port port_of(int _fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Reads every byte it is handed, so that a payload pointer or size that does not match the
// block shows under the sanitizers.
class Reading_datagram : public Proxy_datagram {
public:
    Reading_datagram(const Proxy& _proxy, Msg_code _code) : Proxy(_proxy), Proxy_datagram(_code, _proxy) {}
    volatile unsigned sum = 0;

private:
    void on_datagram(Address, const void* _buf_, Pksize _size, double) override {
        if (_buf_ == nullptr && _size != 0) std::abort();
        const uint8_t* bytes = static_cast<const uint8_t*>(_buf_);
        unsigned total = 0;
        for (Pksize i = 0; i < _size; ++i)
            total += bytes[i];
        sum = sum + total;
    }
};

// A naming request with code 0xFFFF and no payload from the unrelated port: the sink takes it,
// the library never sees it. Returns once it has been delivered, so that everything sent before
// it has left the relay.
void send_sentinel_and_wait() {
    const size_t sentinels = quor_fuzz::delivered_with_code(c_sentinel);
    const uint8_t sentinel[20] = {2, 3, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    send_to_relay(g_sender, sentinel, sizeof sentinel);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (quor_fuzz::delivered_with_code(c_sentinel) == sentinels) {
        if (std::chrono::steady_clock::now() > end) {
            std::fprintf(stderr, "the relay stopped receiving datagrams\n");
            std::abort();
        }
        std::this_thread::yield();
    }
}

size_t g_baseline = 0;
Proxy* g_proxy = nullptr;
Reading_datagram* g_code1 = nullptr;
Reading_datagram* g_code2 = nullptr;

Proxy_information* g_info1 = nullptr;
Proxy_information* g_info2 = nullptr;

bool is_library_traffic(const Packet* _pkt) {
    return _pkt->header.type == EMsg::datagram || _pkt->header.type == EMsg::information_udp;
}

// A processor over the running relay and a proxy registered for the stub at 127.0.0.2:g_port.
// Nothing listens there for TCP and no timer runs, so the proxy stays created, unconnected,
// and receives the port's datagrams.
void start_library() {
    install_endpoint_ops();
    new Quor_processor(2, 16, 1, 0);
    g_proxy = new Proxy();
    g_code1 = new Reading_datagram(*g_proxy, 1);
    g_code2 = new Reading_datagram(*g_proxy, 2);
    g_info1 = new Proxy_information(1, *g_proxy);
    g_info2 = new Proxy_information(2, *g_proxy);
    quor_fuzz::create_proxy(g_proxy, Address(c_loopback2, g_port));
    quor_fuzz::forward_to_library(&is_library_traffic);
    // Runs before the relay is taken down (registered after it).
    std::atexit([] {
        delete g_info2;
        delete g_info1;
        delete g_code2;
        delete g_code1;  // stops the proxy
        delete g_proxy;
        quor_fuzz::forward_to_library(nullptr);
        delete gp_processor;
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quor_fuzz::start_relay();
    g_sender = bound_socket(quor_fuzz::c_loopback, 0);
    int probe = bound_socket(quor_fuzz::c_loopback, 0);
    g_port = port_of(probe);
    close(probe);
    if (add_udp(Address(0, g_port)) != 0) std::abort();
    g_stub_sender = bound_socket(c_loopback2, g_port);
    start_library();
    // The blocks that live on between inputs: the shared heartbeat, the header block the receive
    // step keeps for the next datagram (taken by the first one), and whatever the proxy's
    // connection attempt holds once it has failed.
    send_sentinel_and_wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    g_baseline = get_live_block_count();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* _data, size_t _size) {
    send_to_relay(g_stub_sender, _data, _size);
    send_to_relay(g_sender, _data, _size);
    send_sentinel_and_wait();
    // What the library took is freed once its listeners have handled it.
    quor_fuzz::expect_blocks_at_most(g_baseline);
    return 0;
}
