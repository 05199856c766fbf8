// The call round trip and the event rate of a stub and a proxy in one process over loopback, for
// the Linux and the Windows build alike (Windows has no fork, so both ends share the process):
//
//   quor_pair_bench [--count N]
//
// Prints the median and 99th percentile of N 64-byte calls (after a tenth as many to warm up)
// and the rate of 64-byte events from notify to on_event, N * 50 events or 10 s of sending at
// most. It refuses to run outside a private network with only loopback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <Quor36/quor.hh>

#include "support/log_level.hh"
#include "support/private_network.hh"

namespace {

using Steady = std::chrono::steady_clock;
using namespace Quor36;

constexpr Msg_code c_echo_code = 1;
constexpr Msg_code c_event_code = 2;
constexpr Pksize c_payload = 64;

double seconds_since(Steady::time_point _start) {
    return std::chrono::duration<double>(Steady::now() - _start).count();
}

class Echo_call : public Stub_call {
public:
    explicit Echo_call(const Stub& _stub) : Stub(_stub), Stub_call(c_echo_code, c_payload, _stub) {}

private:
    Error on_call(Address, const void* _in, Pksize _in_size, void* _out, Pksize* _out_size_, double,
                  double) override {
        std::memcpy(_out, _in, _in_size);
        *_out_size_ = _in_size;
        return QUOR_ERR_NONE_;
    }
};

class Pair_proxy : public Proxy_call, public Proxy_event {
public:
    Pair_proxy() : Proxy_call(c_echo_code), Proxy_event(c_event_code) {}
    ~Pair_proxy() override { Proxy_call::stop(); }

    std::atomic<uint64_t> events{0};

private:
    void on_event(const void*, Pksize _size, double) override {
        if (_size == c_payload) events.fetch_add(1, std::memory_order_relaxed);
    }
};

bool wait_for(double _limit_s, const std::function<bool()>& _done) {
    const auto start = Steady::now();
    while (!_done()) {
        if (seconds_since(start) > _limit_s) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Median and 99th percentile of _count calls, in microseconds; false when one fails.
bool time_calls(Pair_proxy& _proxy, size_t _count, double* _median_us, double* _p99_us) {
    char data[c_payload], answer[c_payload];
    std::memset(data, 'q', sizeof data);
    std::vector<double> times;
    const size_t warmup = std::max<size_t>(_count / 10, 10);
    for (size_t i = 0; i < warmup + _count; ++i) {
        const auto start = Steady::now();
        Pksize size = sizeof answer;
        if (_proxy.await_return(_proxy.async_call(data, sizeof data, 5.0), answer, &size, nullptr) != 0 ||
            size != sizeof data)
            return false;
        if (i >= warmup) times.push_back(seconds_since(start) * 1e6);
    }
    std::sort(times.begin(), times.end());
    *_median_us = times[times.size() / 2];
    *_p99_us = times[times.size() * 99 / 100];
    return true;
}

// Events per second from the first notify to the last on_event; 0 when they do not all arrive.
double event_rate(Stub_event& _event, Pair_proxy& _proxy, size_t _count) {
    char data[c_payload];
    std::memset(data, 'e', sizeof data);
    const uint64_t before = _proxy.events.load();
    const auto start = Steady::now();
    size_t sent = 0;
    while (sent < _count && seconds_since(start) < 10.0) {
        const Error e = _event.notify(data, sizeof data);
        if (e == QUOR_ERR_NONE_) {
            ++sent;
        } else if (e == QUOR_ERR_BUSY_LOCALHOST_) {
            std::this_thread::yield();  // the proxy missed this one; its queue drains meanwhile
        } else {
            return 0;
        }
    }
    // A notify answered busy reached no proxy, so exactly the sent ones are awaited.
    if (!wait_for(30.0, [&] { return _proxy.events.load() - before >= sent; })) return 0;
    return double(sent) / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    quor_test::quiet_library_unless_asked();
    size_t count = 2000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--count") == 0) count = std::strtoul(argv[++i], nullptr, 10);
    count = std::clamp<size_t>(count, 100, 100000);
    std::string why;
    if (!quor_test::enter_private_network(&why)) {
        std::fprintf(stderr, "cannot isolate the benchmark (%s)\n", why.c_str());
        return 2;
    }
    initialize();
    int status = 1;
    {
        Stub stub;
        Echo_call echo(stub);
        Stub_event event(c_event_code, stub);
        Port port = 0;
        Pair_proxy proxy;
        double median_us = 0, p99_us = 0, rate = 0;
        if (stub.start("pair_bench", &port) != QUOR_ERR_NONE_) {
            std::fprintf(stderr, "the stub did not start\n");
        } else if (proxy.Proxy_call::start(("127.0.0.1:" + std::to_string(port)).c_str()) != QUOR_ERR_NONE_ ||
                   !wait_for(15.0, [&] { return proxy.Proxy_call::is_connected(); })) {
            std::fprintf(stderr, "the proxy did not connect\n");
        } else if (proxy.await_link_return(proxy.async_link(5.0), nullptr) != QUOR_ERR_NONE_) {
            std::fprintf(stderr, "the event link failed\n");
        } else if (!time_calls(proxy, count, &median_us, &p99_us)) {
            std::fprintf(stderr, "a call failed\n");
        } else if ((rate = event_rate(event, proxy, count * 50)) == 0) {
            std::fprintf(stderr, "the events did not all arrive\n");
        } else {
            std::printf("%-10s %s calls of %u B: median %.1f us, p99 %.1f us; events of %u B: %.0f/s\n",
#ifdef _WIN32
                        "windows",
#else
                        "linux",
#endif
                        std::to_string(count).c_str(), unsigned(c_payload), median_us, p99_us,
                        unsigned(c_payload), rate);
            status = 0;
        }
    }
    finalize();
    return status;
}
