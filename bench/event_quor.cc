// The Quor36 side of the event benchmark.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <Quor36/quor.hh>

#include "event_transport.hh"

namespace quor_bench {

namespace {

using namespace Quor36;

// The publisher's Stub_event and every Counting_proxy use this code, which lets the proxies
// receive its notifications.
constexpr Msg_code c_event_code = 1;

class Quor_publisher : public Publisher {
public:
    Quor_publisher() {
        // A failed start leaves port 0, which Publisher treats as not started.
        if (stub_.start("", &port_) != QUOR_ERR_NONE_) port_ = 0;
    }
    ~Quor_publisher() override { stub_.stop(); }

    uint16_t port() const override { return port_; }
    bool send(const void* _data, size_t _size) override {
        return event_.notify(_data, Pksize(_size)) == QUOR_ERR_NONE_;
    }

private:
    Stub stub_;
    // Declared after stub_, so it is built with an already constructed stub.
    Stub_event event_{c_event_code, stub_};
    Port port_ = 0;
};

class Counting_proxy : public Proxy_event {
public:
    Counting_proxy(Board* _board, size_t _slot) : Proxy_event(c_event_code), check_(_board, _slot) {}
    ~Counting_proxy() override { stop(); }

private:
    // The size and payload go to the counting rule; the double argument is not used.
    void on_event(const void* _data, Pksize _size, double) override { check_.on_message(_data, _size); }

    Stream_check check_;
};

// Links every proxy, retrying while its connection is still being made.
bool link_all(const std::vector<std::unique_ptr<Counting_proxy>>& _proxies) {
    // One deadline covers all proxies, so linking the whole set gets 30 seconds, not each proxy.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(c_ready_limit_s);
    for (const auto& proxy : _proxies) {
        // Each attempt starts a link with 2.0 as its argument and waits for its result; a failure
        // is retried after 10 ms.
        while (proxy->await_link_return(proxy->async_link(2.0), nullptr) != QUOR_ERR_NONE_) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<Publisher> make_quor_publisher() {
    return std::make_unique<Quor_publisher>();
}

int run_quor_subscribers(Board* _board, size_t _child, size_t _first_slot, size_t _slots, uint16_t _port) {
    initialize();
    int status = 0;
    {
        std::vector<std::unique_ptr<Counting_proxy>> proxies;
        for (size_t i = 0; i < _slots; ++i) {
            // One proxy per stub address in a process: each takes a loopback address of its own.
            proxies.push_back(std::make_unique<Counting_proxy>(_board, _first_slot + i));
            const std::string url = "127.0.0." + std::to_string(i + 1) + ":" + std::to_string(_port);
            proxies.back()->start(url.c_str());
        }
        if (link_all(proxies)) {
            // Slots are marked ready only once every proxy has linked, so the stream starts for
            // all of them together.
            for (size_t i = 0; i < _slots; ++i)
                _board->slots[_first_slot + i].ready.store(1, std::memory_order_release);
            report_until_stopped(_board, _child, _first_slot, _slots, process_usage(), c_child_life_limit_s);
        } else {
            // On a link timeout no slot is marked ready and the child exits with 1.
            status = 1;
        }
    }
    finalize();
    return status;
}

}  // namespace quor_bench
