// The two transports the event benchmark measures side by side: a publisher in the measuring
// process, and the subscribers of one child process, which count what arrives with
// Stream_check (event_board.hh).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "event_board.hh"

namespace quor_bench {

// One run's publisher.
class Publisher {
public:
    virtual ~Publisher() = default;
    // The loopback port its subscribers connect to; 0 when it could not start.
    virtual uint16_t port() const = 0;
    // Called every millisecond or so while the run waits for its subscribers to be ready; a
    // transport that learns of a subscriber only through a message sends _marker here.
    virtual void while_waiting(const void* _marker, size_t _size) {
        (void)_marker;
        (void)_size;
    }
    // One message of the stream; false when the transport refused it (it then counts as lost).
    virtual bool send(const void* _data, size_t _size) = 0;
};

// A child's subscribers: _slots of them, counting into the board's slots from _first_slot on,
// connected to 127.0.0.1:_port. Each marks its slot ready once it would receive the stream;
// then the child reports with report_until_stopped and tears down. The exit code of the child.
using Subscribers_main = int (*)(Board* _board, size_t _child, size_t _first_slot, size_t _slots,
                                 uint16_t _port);

// Quor36: a stub with one event, proxies linked to it. The library is running in this process.
std::unique_ptr<Publisher> make_quor_publisher();
int run_quor_subscribers(Board* _board, size_t _child, size_t _first_slot, size_t _slots, uint16_t _port);

// Quor36's information: a stub's information posted with on_post, proxies linked by multicast
// ("info-mcast") or over their connections ("info-tcp"); and raw source-specific multicast
// between plain UDP sockets ("udp-mcast"), the floor of the multicast figure.
std::unique_ptr<Publisher> make_information_publisher();
int run_information_multicast_subscribers(Board* _board, size_t _child, size_t _first_slot, size_t _slots,
                                          uint16_t _port);
int run_information_tcp_subscribers(Board* _board, size_t _child, size_t _first_slot, size_t _slots,
                                    uint16_t _port);
std::unique_ptr<Publisher> make_udp_publisher();
int run_udp_multicast_subscribers(Board* _board, size_t _child, size_t _first_slot, size_t _slots,
                                  uint16_t _port);

#ifdef QUOR_BENCH_ZMQ
// ZeroMQ PUB/SUB over TCP, neither side with a high-water mark.
std::unique_ptr<Publisher> make_zmq_publisher();
int run_zmq_subscribers(Board* _board, size_t _child, size_t _first_slot, size_t _slots, uint16_t _port);
#endif

// How long a child waits for its subscribers to become ready, and the longest it lives.
constexpr double c_ready_limit_s = 30.0;
constexpr double c_child_life_limit_s = 900.0;

}  // namespace quor_bench
