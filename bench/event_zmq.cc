// The ZeroMQ side of the event benchmark: PUB/SUB over TCP on loopback. Neither side has a
// high-water mark (0: unlimited), so ZeroMQ never drops; the publisher's credit window, the
// same for both transports, bounds what is in flight.
#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_transport.hh"

namespace quor_bench {

namespace {

void set_int(void* _socket, int _option, int _value) {
    zmq_setsockopt(_socket, _option, &_value, sizeof _value);
}

// ZeroMQ names its I/O threads itself; a prefix tells the publisher's (1/ZMQbg/...) from the
// subscribers' (2/ZMQbg/...).
constexpr int c_publisher_prefix = 1, c_subscriber_prefix = 2;

void* new_context(int _prefix) {
    void* context = zmq_ctx_new();
    zmq_ctx_set(context, ZMQ_THREAD_NAME_PREFIX, _prefix);
    return context;
}

class Zmq_publisher : public Publisher {
public:
    Zmq_publisher() : context_(new_context(c_publisher_prefix)), socket_(zmq_socket(context_, ZMQ_PUB)) {
        set_int(socket_, ZMQ_SNDHWM, 0);
        set_int(socket_, ZMQ_LINGER, 0);
        if (zmq_bind(socket_, "tcp://127.0.0.1:*") != 0) return;
        char endpoint[128] = {};
        size_t size = sizeof endpoint - 1;
        if (zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0) return;
        const char* colon = std::strrchr(endpoint, ':');
        if (colon != nullptr) port_ = uint16_t(std::atoi(colon + 1));
    }
    ~Zmq_publisher() override {
        zmq_close(socket_);
        zmq_ctx_term(context_);
    }

    uint16_t port() const override { return port_; }
    void while_waiting(const void* _marker, size_t _size) override {
        zmq_send(socket_, _marker, _size, ZMQ_DONTWAIT);
    }
    bool send(const void* _data, size_t _size) override {
        return zmq_send(socket_, _data, _size, 0) == int(_size);
    }

private:
    void* context_;
    void* socket_;
    uint16_t port_ = 0;
};

// One SUB socket on a thread of its own, until the context is shut down.
void subscribe(void* _context, Board* _board, size_t _slot, uint16_t _port) {
    void* socket = zmq_socket(_context, ZMQ_SUB);
    set_int(socket, ZMQ_RCVHWM, 0);
    set_int(socket, ZMQ_LINGER, 0);
    zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(_port);
    if (zmq_connect(socket, endpoint.c_str()) == 0) {
        Stream_check check(_board, _slot);
        zmq_msg_t message;
        zmq_msg_init(&message);
        for (;;) {
            if (zmq_msg_recv(&message, socket, 0) < 0) {
                if (errno == EINTR) continue;
                break;  // ETERM: the child tears down
            }
            check.on_message(zmq_msg_data(&message), zmq_msg_size(&message));
        }
        zmq_msg_close(&message);
    }
    zmq_close(socket);
}

}  // namespace

std::unique_ptr<Publisher> make_zmq_publisher() {
    return std::make_unique<Zmq_publisher>();
}

int run_zmq_subscribers(Board* _board, size_t _child, size_t _first_slot, size_t _slots, uint16_t _port) {
    void* context = new_context(c_subscriber_prefix);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < _slots; ++i)
        threads.emplace_back(subscribe, context, _board, _first_slot + i, _port);
    // The subscribers mark themselves ready when the publisher's markers reach them.
    const int64_t deadline = now_ns() + int64_t(c_ready_limit_s * 1e9);
    bool ready = false;
    while (!ready && now_ns() < deadline && _board->stop.load() == 0) {
        ready = true;
        for (size_t i = 0; i < _slots; ++i)
            ready = ready && _board->slots[_first_slot + i].ready.load(std::memory_order_acquire) != 0;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ready)
        report_until_stopped(_board, _child, _first_slot, _slots, process_usage(), c_child_life_limit_s);
    zmq_ctx_shutdown(context);
    for (std::thread& t : threads)
        t.join();
    zmq_ctx_term(context);
    return ready ? 0 : 1;
}

}  // namespace quor_bench
