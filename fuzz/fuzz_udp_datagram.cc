// Feeds one arbitrary datagram to a relay UDP socket, then a well-formed sentinel datagram
// from the same sender; once the sentinel has been delivered the arbitrary one has been
// handled, and every block it may have taken must be free again.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <Quor/Memory/quor_memory.hh>

#include "fuzz_relay.hh"

namespace {

using namespace Quor36;

constexpr Msg_code c_sentinel = 0xFFFF;
Port g_port = 0;
int g_sender = -1;

void send_to_relay(const uint8_t* _data, size_t _size) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = quor_fuzz::c_loopback;
    to.sin_port = htons(g_port);
    sendto(g_sender, _data, _size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quor_fuzz::start_relay();
    g_sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = quor_fuzz::c_loopback;
    if (bind(g_sender, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    close(probe);
    g_port = ntohs(a.sin_port);
    if (add_udp(Address(0, g_port)) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* _data, size_t _size) {
    const size_t sentinels = quor_fuzz::delivered_with_code(c_sentinel);
    send_to_relay(_data, _size);
    // datagram, code 0xFFFF, no payload
    const uint8_t sentinel[20] = {2, 6, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    send_to_relay(sentinel, sizeof sentinel);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (quor_fuzz::delivered_with_code(c_sentinel) == sentinels) {
        if (std::chrono::steady_clock::now() > end) {
            std::fprintf(stderr, "the relay stopped receiving datagrams\n");
            std::abort();
        }
        std::this_thread::yield();
    }
    // The shared heartbeat, and the header block the receive step keeps for the next datagram.
    quor_fuzz::expect_blocks_at_most(2);
    return 0;
}
