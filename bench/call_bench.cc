// Round-trip and throughput figures of calls and signals between two processes on loopback,
// each printed beside a raw TCP ping-pong of the same framing measured in the same run.
//
//   quor_call_bench [--count N] [--real-network]
//
// It isolates itself in a private network namespace with only loopback (the library announces
// names by broadcast), unless --real-network is given.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

constexpr Msg_code echo_code = 1;
constexpr Msg_code signal_code = 2;
constexpr Msg_code first_parallel_code = 10;
constexpr int parallel_threads = 8;
constexpr Pksize max_payload = 4096;

class Echo_call : public Stub_call {
public:
    // Stub is a virtual base: the most-derived class decides which stub it shares.
    Echo_call(Msg_code _code, const Stub& _stub) : Stub(_stub), Stub_call(_code, max_payload, _stub) {}

private:
    Error on_call(Address, const void* _in, Pksize _in_size, void* _out, Pksize* _out_size_, double,
                  double) override {
        std::memcpy(_out, _in, _in_size);
        *_out_size_ = _in_size;
        return QUOR_ERR_NONE_;
    }
};

class Quiet_signal : public Stub_signal {
public:
    Quiet_signal(Msg_code _code, const Stub& _stub) : Stub(_stub), Stub_signal(_code, _stub, nullptr) {}
};

// The server process: the raw echo server and a stub serving the same exchanges.
[[noreturn]] void run_server(int _report_fd) {
    const uint16_t raw_port = quor_bench::start_raw_echo_server();
    initialize();
    Stub stub;
    std::vector<std::unique_ptr<Stub>> methods;
    methods.push_back(std::make_unique<Echo_call>(echo_code, stub));
    methods.push_back(std::make_unique<Quiet_signal>(signal_code, stub));
    for (int i = 0; i < parallel_threads; ++i)
        methods.push_back(std::make_unique<Echo_call>(Msg_code(first_parallel_code + i), stub));
    Port port = 0;
    if (stub.start("bench_stub", &port) != QUOR_ERR_NONE_) std::_Exit(3);
    const std::string ports = std::to_string(raw_port) + " " + std::to_string(port) + "\n";
    if (::write(_report_fd, ports.data(), ports.size()) < 0) std::_Exit(4);
    for (;;)
        ::pause();
}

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
            std::fprintf(stderr, "exchange %zu failed\n", i);
            std::exit(1);
        }
        if (i >= _warmup) times.push_back(std::chrono::duration<double>(Steady::now() - start).count());
    }
    return times;
}

void print_row(const char* _what, Stats _s, Stats _floor) {
    std::printf("%-28s %9.1f %9.1f %12.2f\n", _what, _s.median_us, _s.p99_us,
                _s.median_us / _floor.median_us);
}

class Bench_proxy : public Proxy_call, public Proxy_signal {
public:
    Bench_proxy() : Proxy_call(echo_code), Proxy_signal(signal_code) {}
};

// Calls per second with several threads, each on a code of its own.
double call_throughput(Proxy& _proxy, size_t _per_thread) {
    std::vector<std::unique_ptr<Proxy_call>> callers;
    for (int i = 0; i < parallel_threads; ++i)
        callers.push_back(std::make_unique<Proxy_call>(Msg_code(first_parallel_code + i), _proxy));
    std::atomic<bool> failed{false};
    const auto start = Steady::now();
    std::vector<std::thread> threads;
    for (auto& caller : callers)
        threads.emplace_back([&failed, &caller, _per_thread] {
            char data[64] = {}, answer[64];
            for (size_t n = 0; n < _per_thread && !failed; ++n) {
                Pksize size = sizeof answer;
                if (caller->await_return(caller->async_call(data, sizeof data, 5.0), answer, &size,
                                         nullptr) != 0)
                    failed = true;
            }
        });
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    // Built on _proxy, each of them stops it when destroyed: the last measurement comes last.
    if (failed) {
        std::fprintf(stderr, "a parallel call failed\n");
        std::exit(1);
    }
    return double(_per_thread * parallel_threads) / seconds;
}

double raw_throughput(uint16_t _port, size_t _per_thread) {
    const auto start = Steady::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < parallel_threads; ++i)
        threads.emplace_back([&] { quor_bench::raw_round_trips(_port, 64, 0, _per_thread); });
    for (auto& t : threads)
        t.join();
    return double(_per_thread * parallel_threads) /
           std::chrono::duration<double>(Steady::now() - start).count();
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
        proxy.Proxy_call::start(url.c_str());
        const auto deadline = Steady::now() + std::chrono::seconds(15);
        while (!proxy.Proxy_call::is_connected() && Steady::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!proxy.Proxy_call::is_connected()) {
            std::fprintf(stderr, "the proxy did not connect\n");
            status = 1;
        } else {
            const size_t warmup = std::max<size_t>(count / 10, 100);
            std::printf(
                "two processes on loopback; %zu round trips after %zu warm-up; times in microseconds\n",
                count, warmup);
            std::printf("%-28s %9s %9s %12s\n", "exchange", "median", "p99", "x raw median");
            for (size_t payload : {size_t(64), size_t(4096)}) {
                const Stats raw =
                    stats_of(quor_bench::raw_round_trips(uint16_t(raw_port), payload, warmup, count));
                std::vector<char> data(payload, 'q'), answer(payload);
                const Stats call = stats_of(time_each(warmup, count, [&] {
                    Pksize size = Pksize(answer.size());
                    Promise_ promise = proxy.async_call(data.data(), Pksize(payload), 5.0);
                    const Error error =
                        proxy.Proxy_call::await_return(promise, answer.data(), &size, nullptr);
                    if (error != QUOR_ERR_NONE_ || size != payload)
                        std::fprintf(stderr, "call: %s, %u bytes\n", get_err_str(error), unsigned(size));
                    return error == QUOR_ERR_NONE_ && size == payload;
                }));
                const std::string label = std::to_string(payload) + " B";
                print_row(("raw ping-pong " + label).c_str(), raw, raw);
                print_row(("call " + label).c_str(), call, raw);
                if (payload == 64) {
                    const Stats signal = stats_of(time_each(warmup, count, [&] {
                        return proxy.signal(data.data(), Pksize(payload), 5.0, nullptr) == 0;
                    }));
                    print_row(("signal " + label).c_str(), signal, raw);
                }
            }
            const size_t per_thread = std::max<size_t>(count / 4, 100);
            const double raw_rate = raw_throughput(uint16_t(raw_port), per_thread);
            const double call_rate = call_throughput(proxy, per_thread);
            std::printf("%d threads, 64 B: raw %.0f exchanges/s, calls %.0f/s, ratio %.2f\n",
                        parallel_threads, raw_rate, call_rate, raw_rate / call_rate);
        }
        proxy.Proxy_call::stop();
    }
    finalize();
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    return status;
}
