/*
 * Runs the network relay in a private network namespace with sink as its delivery handler, so fuzz
 * targets can push traffic through it and check what arrived. sink counts each delivered message
 * by code; those the predicate set through forward_to_library claims go on to the library, every
 * third of the rest is refused with QUOR_ERR_BUSY_, and the others are freed. start_relay must run
 * before the other helpers. create_proxy connects a library proxy to a stub, and
 * expect_blocks_at_most waits up to five seconds for live message blocks to fall to a limit.
 */
#include "fuzz_relay.hh"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <Quor/INet_Relay/recv_backlog.hh>
#include <Quor/Memory/quor_memory.hh>
#include <Quor/Quor_processor/quor_processor.hh>
#include <Quor/Quor_processor/routing.hh>
#include <Quor/SDK/Proxy/_proxy.hh>
#include <Quor/SDK/endpoint_access.hh>
#include <Quor/quor_log.hh>
#include <support/log_level.hh>
#include <support/private_network.hh>

namespace quor_fuzz {

namespace {

std::atomic<size_t> g_with_code[65536];
std::atomic<size_t> g_seen{0};
std::atomic<bool (*)(const Quor36::Packet*)> g_is_library{nullptr};

Quor36::Error sink(Quor36::Token _token, Quor36::Packet* _pkt) {
    g_with_code[_pkt->header.code]++;
    // Read once into a local, so the test and the call use the same predicate even if
    // forward_to_library changes it meanwhile.
    bool (*is_library)(const Quor36::Packet*) = g_is_library;
    if (is_library != nullptr && is_library(_pkt)) return Quor36::send_sdk(_token, _pkt);
    // Refuse every third message: the relay must free it itself.
    if (++g_seen % 3 == 0) return Quor36::QUOR_ERR_BUSY_;
    // Taken, as the processor would: its charge on the receive backlog goes with it.
    Quor36::free_received(_token);
    return Quor36::QUOR_ERR_NONE_;
}

}  // namespace

void start_relay() {
    std::string why;
    if (!quor_test::enter_private_network(&why)) {
        std::fprintf(stderr, "cannot isolate the fuzz target: %s\n", why.c_str());
        std::abort();
    }
    // As initialize would; the relay prints a line for every message it refuses.
    quor_test::quiet_library_unless_asked();
    Quor36::set_log_level(Quor36::read_log_level());
    Quor36::initialize_memory();
    Quor36::initialize_inet(&sink);
    Quor36::start_inet();
    // Taken down at exit so that the leak check at the end sees only what was really lost.
    std::atexit([] {
        Quor36::stop_inet();
        Quor36::finalize_inet();
    });
}

void forward_to_library(bool (*_is_library)(const Quor36::Packet*)) {
    g_is_library = _is_library;
}

void create_proxy(Quor36::Proxy* _proxy, Quor36::Address _stub) {
    if (!_proxy->is_started()) {
        const std::string url = std::string(Quor36::inet_ntoa(_stub.ip)) + ":" + std::to_string(_stub.port);
        if (_proxy->start(url.c_str()) != Quor36::QUOR_ERR_NONE_) {
            std::fprintf(stderr, "cannot start the library's proxy toward %s\n", url.c_str());
            std::abort();
        }
    }
    // create on the proxy's implementation runs with the processor's mutex_01 held exclusively,
    // until the function returns or aborts.
    std::unique_lock<std::shared_mutex> registry(Quor36::gp_processor->mutex_01);
    const Quor36::Error error = Quor36::Endpoint_access::impl(_proxy)->create(_stub);
    if (error != Quor36::QUOR_ERR_NONE_) {
        std::fprintf(stderr, "cannot connect the library's proxy: %s\n", Quor36::get_err_str(error));
        std::abort();
    }
}

size_t delivered_with_code(Quor36::Msg_code _code) {
    return g_with_code[_code].load();
}

void expect_blocks_at_most(size_t _limit) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Checks every 200 microseconds and aborts once five seconds pass with more than _limit blocks
    // still live.
    while (Quor36::get_live_block_count() > _limit) {
        if (std::chrono::steady_clock::now() > end) {
            std::fprintf(stderr, "message blocks leaked: %zu live, at most %zu expected\n",
                         Quor36::get_live_block_count(), _limit);
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace quor_fuzz
