/*
 * Implements the ZeroMQ comparator when QUOR_BENCH_ZMQ is defined, and otherwise functions that
 * report ZeroMQ as missing. The server side binds a REP socket to a port the system picks and
 * hands the socket to a detached thread that echoes each message back. The client side connects a
 * REQ socket and times pairs of one send and one receive. Both sides make their sockets from the
 * one process-wide context and set linger to 0 on each.
 */
#include "call_zmq.hh"

#ifdef QUOR_BENCH_ZMQ

#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace quor_bench {

namespace {

// Sets one integer option; the result of the call is not checked.
void set_int(void* _socket, int _option, int _value) {
    zmq_setsockopt(_socket, _option, &_value, sizeof _value);
}

// One context per process, kept until it ends: the server thread and every client share it.
void* context() {
    // A function-local static: created on the first call, only once even with concurrent callers,
    // and never terminated here.
    static void* const c = zmq_ctx_new();
    return c;
}

// A REP socket must alternate receive and send, so the one message is received and sent back
// unchanged, and reused each turn. An interrupted receive is retried; any other failure ends the
// loop, closes the socket and ends the thread.
void echo(void* _socket) {
    zmq_msg_t message;
    zmq_msg_init(&message);
    for (;;) {
        if (zmq_msg_recv(&message, _socket, 0) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (zmq_msg_send(&message, _socket, 0) < 0 && errno != EINTR) break;
    }
    zmq_msg_close(&message);
    zmq_close(_socket);
}

}  // namespace

bool zmq_available() {
    return true;
}

uint16_t start_zmq_echo_server() {
    void* socket = zmq_socket(context(), ZMQ_REP);
    // Linger 0: closing the socket drops unsent messages instead of waiting for them.
    set_int(socket, ZMQ_LINGER, 0);
    char endpoint[128] = {};
    // One byte short of the buffer, so the endpoint string stays zero-terminated.
    size_t size = sizeof endpoint - 1;
    // The * port lets the system pick one; ZMQ_LAST_ENDPOINT then gives the bound address ending
    // in ":port", which is parsed after the last colon.
    if (zmq_bind(socket, "tcp://127.0.0.1:*") != 0 ||
        zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0) {
        zmq_close(socket);
        return 0;
    }
    const char* colon = std::strrchr(endpoint, ':');
    const int port = colon == nullptr ? 0 : std::atoi(colon + 1);
    // A value outside 1..65535 is treated as a failed bind, and 0 is returned.
    if (port <= 0 || port > 65535) {
        zmq_close(socket);
        return 0;
    }
    // The detached thread owns the socket from here on.
    std::thread(echo, socket).detach();
    return uint16_t(port);
}

std::vector<double> zmq_round_trips(uint16_t _port, size_t _payload, size_t _warmup, size_t _count) {
    std::vector<double> times;
    void* socket = zmq_socket(context(), ZMQ_REQ);
    set_int(socket, ZMQ_LINGER, 0);
    // A lost answer must end the run, not hang it.
    set_int(socket, ZMQ_RCVTIMEO, 5000);
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(_port);
    if (zmq_connect(socket, endpoint.c_str()) != 0) {
        std::fprintf(stderr, "zmq: cannot connect: %s\n", zmq_strerror(errno));
        zmq_close(socket);
        return times;
    }
    std::vector<char> out(_payload, 'z'), in(_payload + 1);
    times.reserve(_count);
    for (size_t i = 0; i < _warmup + _count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const int sent = zmq_send(socket, out.data(), out.size(), 0);
        // Nothing is received after a short send, and got is set to -1.
        const int got = sent == int(_payload) ? zmq_recv(socket, in.data(), in.size(), 0) : -1;
        // Any failure clears the times, so the caller gets an empty result instead of a partial
        // set.
        if (got != int(_payload)) {
            std::fprintf(stderr, "zmq: round trip %zu failed: %s\n", i, zmq_strerror(errno));
            times.clear();
            break;
        }
        if (i >= _warmup)
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    zmq_close(socket);
    return times;
}

}  // namespace quor_bench

#else  // built without ZeroMQ: the benchmark runs without its comparator

namespace quor_bench {

// Without ZeroMQ, measure_round_trips prints that there is no comparator, and port 0 makes
// measure_round skip the ZeroMQ exchange.
bool zmq_available() {
    return false;
}

uint16_t start_zmq_echo_server() {
    return 0;
}

std::vector<double> zmq_round_trips(uint16_t, size_t, size_t, size_t) {
    return {};
}

}  // namespace quor_bench

#endif
