// The ZeroMQ comparator of the call benchmark: REQ/REP over TCP on loopback, the same payloads
// and the same process placement as the calls (a REP echo server in the forked server process,
// the REQ client in the measuring process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quor_bench {

// Whether this build has the comparator (ZeroMQ's development files were there).
bool zmq_available();

// Binds a REP socket to 127.0.0.1 (any port) and echoes every request on a thread of its own
// until the process ends. Returns the port, 0 when ZeroMQ is missing or the bind failed.
uint16_t start_zmq_echo_server();

// Each round trip sends _payload bytes from a REQ socket and receives the echo. Returns the
// round-trip times in seconds, empty when the exchange failed (the reason on standard error).
std::vector<double> zmq_round_trips(uint16_t _port, size_t _payload, size_t _warmup, size_t _count);

}  // namespace quor_bench
