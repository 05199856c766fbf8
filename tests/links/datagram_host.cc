// One process on one host of the multi-host datagram checks (scripts/netns-harness.sh starts it
// inside a host namespace). Roles:
//
//   stub PORT --ready FILE... --done FILE [--cast A.B.C.D]
//       Starts a stub on PORT with a datagram of code 1, waits (at most 15 s) until every ready
//       FILE exists, then broadcasts "broadcast" once and, with --cast, casts 65000 bytes of a
//       known pattern once to A.B.C.D. Writes the done FILE after both left; stays 1 s longer.
//   proxy URL --ready FILE --done FILE --broadcasts N --casts N
//       Starts a proxy with URL and a datagram of code 1, writes the ready FILE once connected
//       (at most 15 s), waits for the done FILE (at most 20 s) and 1 s more for datagrams in
//       flight, then checks that it received exactly N broadcasts and N casts, each whole and
//       from the stub's host and port.
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor36/quor.hh>
#include <Vandrel/vd_inet.hh>

#include "datagram_fixture.hh"
#include "host_tools.hh"
#include "support/private_network.hh"

using namespace Quor36;
using namespace host_tools;

namespace {

constexpr Msg_code c_code = 1;
const char* const c_broadcast = "broadcast";

std::string cast_pattern() {
    std::string bytes(QUOR_MAX_DATAGRAM_SIZE_, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 13 + i / 251);
    return bytes;
}

int run_stub(std::vector<std::string> _args) {
    const std::vector<std::string> ready = options(&_args, "--ready");
    const std::string done = option(&_args, "--done");
    const std::string cast_to = option(&_args, "--cast");
    if (_args.size() != 1 || done.empty()) return 64;
    Port port = static_cast<Port>(std::stoi(_args[0]));
    Stub stub;
    Stub_datagram caster(c_code, stub);
    Error e = stub.start("", &port);
    if (e != QUOR_ERR_NONE_) {
        std::printf("FAIL: stub on %u: %s\n", port, get_err_str(e));
        return 1;
    }
    const bool all_ready = within(15, [&] {
        for (const std::string& file : ready)
            if (!exists(file)) return false;
        return true;
    });
    if (!all_ready) {
        std::printf("FAIL: the proxies never became ready\n");
        return 1;
    }
    e = caster.broadcast(c_broadcast, Pksize(std::strlen(c_broadcast)));
    std::printf("broadcast: %s\n", get_err_str(e));
    if (e == QUOR_ERR_NONE_ && !cast_to.empty()) {
        const std::string bytes = cast_pattern();
        e = caster.cast(::inet_addr(cast_to.c_str()), bytes.data(), Pksize(bytes.size()));
        std::printf("cast of %zu bytes to %s: %s\n", bytes.size(), cast_to.c_str(), get_err_str(e));
    }
    // A send the system refuses (no route for the broadcast) is counted by the relay's sender
    // thread a moment later; the proxies' counts are the real verdict.
    pause(0.2);
    std::printf("sends refused by the system: %zu\n", get_process_drops()[Drop_reason::failed_send]);
    touch(done);
    pause(1.0);
    return e == QUOR_ERR_NONE_ && get_process_drops()[Drop_reason::failed_send] == 0 ? 0 : 1;
}

int run_proxy(std::vector<std::string> _args) {
    const std::string ready = option(&_args, "--ready");
    const std::string done = option(&_args, "--done");
    const std::string broadcasts_text = option(&_args, "--broadcasts");
    const std::string casts_text = option(&_args, "--casts");
    if (_args.size() != 1 || ready.empty() || done.empty() || broadcasts_text.empty() || casts_text.empty())
        return 64;
    const size_t broadcasts = std::stoul(broadcasts_text);
    const size_t casts = std::stoul(casts_text);
    Proxy proxy;
    link_test::Booking_proxy_datagram got(proxy, c_code);
    if (proxy.start(_args[0].c_str()) != QUOR_ERR_NONE_ ||
        !within(15, [&] { return proxy.is_connected(); })) {
        std::printf("FAIL: %s not connected\n", _args[0].c_str());
        return 1;
    }
    Address mine, stub;
    proxy.get_address(&mine, &stub);
    touch(ready);
    if (!within(20, [&] { return exists(done); })) {
        std::printf("FAIL: the stub never finished\n");
        return 1;
    }
    pause(1.0);
    size_t seen_broadcasts = 0, seen_casts = 0;
    int result = 0;
    const std::string pattern = cast_pattern();
    for (const link_test::Received_datagram& r : got.received()) {
        if (r.ip != stub.ip || r.port != stub.port) {
            std::printf("FAIL: a datagram from %s:%u\n", Vandrel::str_from_ip(r.ip).c_str(), r.port);
            result = 1;
        }
        if (r.bytes == c_broadcast) {
            ++seen_broadcasts;
        } else if (r.bytes == pattern) {
            ++seen_casts;
        } else {
            std::printf("FAIL: a datagram of %zu unexpected bytes\n", r.bytes.size());
            result = 1;
        }
    }
    std::printf("%zu broadcast(s) and %zu cast(s) of 65000 bytes received; expected %zu and %zu\n",
                seen_broadcasts, seen_casts, broadcasts, casts);
    if (seen_broadcasts != broadcasts || seen_casts != casts) result = 1;
    proxy.stop();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    return run_roles(argc, argv, 2, 1, {{"stub", run_stub}, {"proxy", run_proxy}});
}
