// Datagram objects that book what their handlers saw, for the datagram tests of this process
// and for the multi-host host program.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Quor36/quor.hh>

namespace link_test {

using namespace Quor36;

// One on_datagram call. Datagrams without bytes are booked as "<none>", a null pointer with a
// size as "<null with a size>".
struct Received_datagram {
    IP ip;
    Port port;
    std::string bytes;
    double elapsed;
};

// A proxy-side datagram object on a given proxy. With hold() set, each handler waits on the
// gate first (bounded), so that a test can see what queues behind it.
class Booking_proxy_datagram : public Proxy_datagram {
public:
    Booking_proxy_datagram(const Proxy& _proxy, Msg_code _code)
        : Proxy(_proxy), Proxy_datagram(_code, _proxy) {}

    static constexpr const char* c_none = "<none>";

    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_.size();
    }
    std::vector<Received_datagram> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::vector<std::string> bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const Received_datagram& r : received_)
            out.push_back(r.bytes);
        return out;
    }
    // Handlers wait until release(); at most this many of them at once were seen.
    void hold() { held_ = true; }
    void release() { held_ = false; }
    int most_at_once() const { return most_at_once_.load(); }

private:
    void on_datagram(Address _stub_addr, const void* _buf_, Pksize _size, double _elapsed) override {
        const int now = ++running_;
        int most = most_at_once_.load();
        while (now > most && !most_at_once_.compare_exchange_weak(most, now)) {
        }
        for (int i = 0; i < 2000 && held_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string bytes;
        if (_buf_ == nullptr) {
            bytes = _size == 0 ? c_none : "<null with a size>";
        } else {
            bytes.assign(static_cast<const char*>(_buf_), _size);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back({_stub_addr.ip, _stub_addr.port, bytes, _elapsed});
        }
        --running_;
    }

    std::mutex mutex_;
    std::vector<Received_datagram> received_;
    std::atomic<bool> held_{false};
    std::atomic<int> running_{0};
    std::atomic<int> most_at_once_{0};
};

}  // namespace link_test
