// The floor the library is measured against: a 20-byte-header request and answer over one
// blocking TCP connection with TCP_NODELAY, as lean as such an exchange can be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quor_bench {

// Listens on 127.0.0.1 (port 0: any), answers every framed message with the same bytes, one
// connection at a time, until the process ends. Returns the port.
uint16_t start_raw_echo_server();

// Connects to the echo server; each round trip sends a header and _payload bytes and reads the
// echo back. Returns the round-trip times in seconds.
std::vector<double> raw_round_trips(uint16_t _port, size_t _payload, size_t _warmup, size_t _count);

}  // namespace quor_bench
