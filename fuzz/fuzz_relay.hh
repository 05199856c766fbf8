// Shared set-up of the relay fuzz targets: an isolated network, the allocator and a running
// relay whose delivery function frees what it gets (and refuses some of it).
#pragma once

#include <cstddef>
#include <cstdint>

#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor36/quor_proxy.hh>

namespace quor_fuzz {

constexpr Quor36::IP c_loopback = 0x0100007F;

// Enters the private network namespace and starts the relay; aborts when isolation fails.
void start_relay();
// Messages for which _is_library holds go to the library's processor (send_sdk) instead of the
// freeing delivery function, so that a target can put real stubs and proxies behind some of
// the relay's connections.
void forward_to_library(bool (*_is_library)(const Quor36::Packet* _pkt));
// Starts _proxy (when it is not started yet) and opens its connection to the stub at _stub at
// once, as the library's timer would once the name is resolved (the targets run no timer, so
// nothing connects or tears down behind their back); aborts when either fails.
void create_proxy(Quor36::Proxy* _proxy, Quor36::Address _stub);
// How many messages carrying _code the delivery function has seen.
size_t delivered_with_code(Quor36::Msg_code _code);
// Waits until no more than _limit blocks are live; aborts after a few seconds (a leak).
void expect_blocks_at_most(size_t _limit);

}  // namespace quor_fuzz
