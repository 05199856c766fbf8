// Round trip of a command between two processes on loopback, printed beside a raw TCP
// ping-pong of the same payload measured in the same run.
//
//   quor_command_bench [--count N] [--real-network]
//
// One round trip: the proxy posts a command (write), the stub's on_sync answers it at once with
// an event carrying the same bytes (notify), and the proxy's on_event wakes the posting thread.
// A command has no answer of its own, and timing one way would need the clocks of two processes
// to agree; the event back is the lightest reply a link has (no history, no lending), so the
// figure is the command's one way plus an event's one way, both through the processors' queues
// and listener threads. Measured for both command paths (reliable and lossy; the lossy one is
// never shed here: one round trip at a time never fills a queue).
//
// It isolates itself in a private network namespace with only loopback (the library announces
// names by broadcast), unless --real-network is given.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Quor36/quor.hh>

#include "raw_ping_pong.hh"
#include "support/log_level.hh"
#include "support/private_network.hh"

namespace {

using Steady = std::chrono::steady_clock;
using namespace Quor36;

constexpr Msg_code command_code = 1;
constexpr Msg_code event_code = 2;

// The stub: every command comes straight back as an event with the same bytes.
class Echo_stub : public Stub_command, public Stub_event {
public:
    Echo_stub() : Stub_command(command_code), Stub_event(event_code) {}

private:
    void on_sync(Address, Sync_model, double, double, const void* _buffer_, Pksize _size) override {
        notify(_buffer_, _size);
    }
};

[[noreturn]] void run_server(int _report_fd) {
    const uint16_t raw_port = quor_bench::start_raw_echo_server();
    initialize();
    Echo_stub stub;
    Port port = 0;
    if (stub.Stub_command::start("bench_command_stub", &port) != QUOR_ERR_NONE_) std::_Exit(3);
    const std::string ports = std::to_string(raw_port) + " " + std::to_string(port) + "\n";
    if (::write(_report_fd, ports.data(), ports.size()) < 0) std::_Exit(4);
    for (;;)
        ::pause();
}

// The proxy: posts numbered commands and waits for the event that carries the number back.
class Bench_proxy : public Proxy_command, public Proxy_event {
public:
    Bench_proxy() : Proxy_command(command_code), Proxy_event(event_code) {}

    // One round trip of _data (its first four bytes are overwritten with a running number).
    bool round_trip(std::vector<char>& _data) {
        const uint32_t seq = ++sent_;
        std::memcpy(_data.data(), &seq, sizeof seq);
        if (write(_data.data(), Pksize(_data.size())) != QUOR_ERR_NONE_) return false;
        std::unique_lock<std::mutex> lock(mutex_);
        return answered_.wait_for(lock, std::chrono::seconds(5), [&] { return echoed_ == seq; }) &&
               size_ == _data.size();
    }

private:
    void on_event(const void* _data, Pksize _size, double) override {
        uint32_t seq = 0;
        if (_size >= sizeof seq) std::memcpy(&seq, _data, sizeof seq);
        std::lock_guard<std::mutex> lock(mutex_);
        echoed_ = seq;
        size_ = _size;
        answered_.notify_one();
    }

    std::mutex mutex_;
    std::condition_variable answered_;
    uint32_t sent_ = 0;
    uint32_t echoed_ = 0;  // under mutex_
    size_t size_ = 0;      // under mutex_
};

struct Stats {
    double median_us;
    double p99_us;
};

Stats stats_of(std::vector<double> _seconds) {
    std::sort(_seconds.begin(), _seconds.end());
    return {_seconds[_seconds.size() / 2] * 1e6, _seconds[_seconds.size() * 99 / 100] * 1e6};
}

template <typename F>
std::vector<double> time_each(size_t _warmup, size_t _count, F&& _exchange) {
    std::vector<double> times;
    times.reserve(_count);
    for (size_t i = 0; i < _warmup + _count; ++i) {
        const auto start = Steady::now();
        if (!_exchange()) {
            std::fprintf(stderr, "round trip %zu failed\n", i);
            std::exit(1);
        }
        if (i >= _warmup) times.push_back(std::chrono::duration<double>(Steady::now() - start).count());
    }
    return times;
}

void print_row(const std::string& _what, Stats _s, Stats _floor) {
    std::printf("%-34s %9.1f %9.1f %12.2f\n", _what.c_str(), _s.median_us, _s.p99_us,
                _s.median_us / _floor.median_us);
}

bool link_both(Bench_proxy& _proxy) {
    const auto deadline = Steady::now() + std::chrono::seconds(15);
    while (!_proxy.Proxy_command::is_connected() && Steady::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return _proxy.Proxy_command::await_link_return(_proxy.Proxy_command::async_link(5.0), nullptr) ==
               QUOR_ERR_NONE_ &&
           _proxy.Proxy_event::await_link_return(_proxy.Proxy_event::async_link(5.0), nullptr) ==
               QUOR_ERR_NONE_;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    quor_test::quiet_library_unless_asked();  // the library's lines would drown the figures
    size_t count = 20000;
    bool real_network = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--real-network") == 0) real_network = true;
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc)
            count = std::strtoul(argv[++i], nullptr, 10);
    }
    if (!real_network) {
        std::string why;
        if (!quor_test::enter_private_network(&why)) {
            std::fprintf(stderr, "cannot isolate the benchmark (%s); use --real-network to run anyway\n",
                         why.c_str());
            return 2;
        }
        std::printf("running in a private network namespace (loopback only)\n");
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 2;
    const pid_t server = ::fork();
    if (server == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the measuring process
        ::close(pipe_fds[0]);
        run_server(pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    char line[64] = {};
    if (::read(pipe_fds[0], line, sizeof line - 1) <= 0) return 3;
    unsigned raw_port = 0, quor_port = 0;
    std::sscanf(line, "%u %u", &raw_port, &quor_port);

    initialize();
    int status = 0;
    {
        Bench_proxy proxy;
        const std::string url = "127.0.0.1:" + std::to_string(quor_port);
        proxy.Proxy_command::start(url.c_str());
        if (!link_both(proxy)) {
            std::fprintf(stderr, "the proxy did not connect or link\n");
            status = 1;
        } else {
            const size_t warmup = std::max<size_t>(count / 10, 100);
            std::printf(
                "two processes on loopback; %zu round trips after %zu warm-up; times in microseconds\n",
                count, warmup);
            std::printf("%-34s %9s %9s %12s\n", "exchange", "median", "p99", "x raw median");
            for (size_t payload : {size_t(64), size_t(4096)}) {
                const Stats raw =
                    stats_of(quor_bench::raw_round_trips(uint16_t(raw_port), payload, warmup, count));
                std::vector<char> data(payload, 'c');
                const std::string label = std::to_string(payload) + " B";
                print_row("raw ping-pong " + label, raw, raw);
                for (bool reliable : {true, false}) {
                    proxy.set_sync_model(reliable, on_post, 0);
                    const Stats command =
                        stats_of(time_each(warmup, count, [&] { return proxy.round_trip(data); }));
                    print_row(std::string(reliable ? "command+event " : "lossy command+event ") + label,
                              command, raw);
                }
            }
        }
        proxy.Proxy_command::stop();
    }
    finalize();
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    return status;
}
