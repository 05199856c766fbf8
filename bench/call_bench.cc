// Round-trip and throughput figures of calls and signals between two processes on loopback,
// each printed beside a raw TCP ping-pong of the same framing and ZeroMQ REQ/REP (when built
// with it) measured in the same run. The round trips are measured in --rounds rounds that take
// turns between the exchanges, so that a change in the machine's load meets them all alike.
//
//   quor_call_bench [--count N] [--rounds R] [--figures FILE] [--real-network]
//
// --figures appends one line per figure to FILE ("call-64 <median us> <p99 us>",
// "calls-8 <per second>"), for a script that puts several runs side by side.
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
#include <utility>
#include <vector>

#include <Quor36/quor.hh>

#include "call_zmq.hh"
#include "raw_ping_pong.hh"
#include "support/log_level.hh"
#include "support/private_network.hh"

namespace {

using Steady = std::chrono::steady_clock;
using namespace Quor36;

// The stub and the proxies meet on these codes: echo_code carries the timed calls, signal_code the
// signals, and first_parallel_code up to first_parallel_code + 7 (10..17) give each throughput
// thread a call of its own, registered in run_server and used in call_throughput.
constexpr Msg_code echo_code = 1;
constexpr Msg_code signal_code = 2;
constexpr Msg_code first_parallel_code = 10;
constexpr int parallel_threads = 8;
// The answer size each Echo_call is built with; the largest payload measured, 4096 bytes, is
// exactly this size.
constexpr Pksize max_payload = 4096;

// Answers every call with its own bytes, so a round trip carries the payload both ways.
class Echo_call : public Stub_call {
public:
    // Stub is a virtual base: the most-derived class decides which stub it shares.
    Echo_call(Msg_code _code, const Stub& _stub) : Stub(_stub), Stub_call(_code, max_payload, _stub) {}

private:
    // Copies the request into the answer and returns its size unchanged; the timing lambda in
    // measure_round counts an answer of any other size as a failure.
    Error on_call(Address, const void* _in, Pksize _in_size, void* _out, Pksize* _out_size_, double,
                  double) override {
        std::memcpy(_out, _in, _in_size);
        *_out_size_ = _in_size;
        return QUOR_ERR_NONE_;
    }
};

// Gives signal_code a receiving end on the stub; it overrides nothing, and the benchmark times
// only the proxy's signal call.
class Quiet_signal : public Stub_signal {
public:
    Quiet_signal(Msg_code _code, const Stub& _stub) : Stub(_stub), Stub_signal(_code, _stub, nullptr) {}
};

// The server process: the raw echo server and a stub serving the same exchanges.
[[noreturn]] void run_server(int _report_fd) {
    // The two comparator servers start before the library is initialized; each returns its port,
    // and zmq_port is 0 when ZeroMQ is missing or did not bind.
    const uint16_t raw_port = quor_bench::start_raw_echo_server();
    const uint16_t zmq_port = quor_bench::start_zmq_echo_server();
    initialize();
    Stub stub;
    // Keeps every endpoint registered on stub alive for the life of the process: the timed echo
    // and signal, plus eight Echo_calls for the throughput threads.
    std::vector<std::unique_ptr<Stub>> methods;
    methods.push_back(std::make_unique<Echo_call>(echo_code, stub));
    methods.push_back(std::make_unique<Quiet_signal>(signal_code, stub));
    for (int i = 0; i < parallel_threads; ++i)
        methods.push_back(std::make_unique<Echo_call>(Msg_code(first_parallel_code + i), stub));
    // start reports the port it got into this variable. A failure ends the process with 3 before
    // the report, so main's read sees the pipe close and returns 3.
    Port port = 0;
    if (stub.start("bench_stub", &port) != QUOR_ERR_NONE_) std::_Exit(3);
    // One line "raw quor zmq\n", in the order main's sscanf reads it; zmq is written even when it
    // is 0, so all three fields are always there.
    const std::string ports =
        std::to_string(raw_port) + " " + std::to_string(port) + " " + std::to_string(zmq_port) + "\n";
    if (::write(_report_fd, ports.data(), ports.size()) < 0) std::_Exit(4);
    // Serves until main kills it with SIGKILL; pause returns only for a caught signal.
    for (;;)
        ::pause();
}

struct Stats {
    double median_us;
    double p99_us;
};

// Sorts its own copy, then takes the median at index size/2 and the p99 at size*99/100: 20000
// samples give indices 10000 and 19800. Empty input gives zeros, which the table reads as no
// comparator.
Stats stats_of(std::vector<double> _seconds) {
    if (_seconds.empty()) return {0, 0};
    std::sort(_seconds.begin(), _seconds.end());
    return {_seconds[_seconds.size() / 2] * 1e6, _seconds[_seconds.size() * 99 / 100] * 1e6};
}

// Runs _warmup + _count exchanges back to back and appends only the last _count durations, in
// seconds. One failed exchange ends the whole benchmark with status 1.
template <typename F>
void time_each(size_t _warmup, size_t _count, F&& _exchange, std::vector<double>* _times_) {
    std::vector<double>& times = *_times_;
    for (size_t i = 0; i < _warmup + _count; ++i) {
        const auto start = Steady::now();
        if (!_exchange()) {
            std::fprintf(stderr, "exchange %zu failed\n", i);
            std::exit(1);
        }
        if (i >= _warmup) times.push_back(std::chrono::duration<double>(Steady::now() - start).count());
    }
}

void append(std::vector<double>* _to_, const std::vector<double>& _more) {
    _to_->insert(_to_->end(), _more.begin(), _more.end());
}

// One proxy object for both timed exchanges. main starts, polls and stops it through its
// Proxy_call side, and measure_round awaits calls through Proxy_call as well.
class Bench_proxy : public Proxy_call, public Proxy_signal {
public:
    Bench_proxy() : Proxy_call(echo_code), Proxy_signal(signal_code) {}
};

// The round-trip times of every exchange of one payload, gathered over the rounds.
struct Samples {
    // Every round appends to these, so each vector ends with rounds × per_round times; signal
    // stays empty at 4096 B, and zmq stays empty without the comparator.
    std::vector<double> raw, call, signal, zmq;
};

// One round for one payload: raw, call, signal (64 B only) and ZeroMQ, each run to completion in
// that order, each with its own warm-up.
void measure_round(Bench_proxy& _proxy, uint16_t _raw_port, uint16_t _zmq_port, size_t _payload,
                   size_t _warmup, size_t _count, Samples* _s_) {
    append(&_s_->raw, quor_bench::raw_round_trips(_raw_port, _payload, _warmup, _count));
    std::vector<char> data(_payload, 'q'), answer(_payload);
    time_each(
        _warmup, _count,
        [&] {
            // size is both input and output: the answer buffer's capacity going in and the
            // answer's length coming back, so it is reset before every call.
            Pksize size = Pksize(answer.size());
            // Sent asynchronously and awaited at once, so only one call is in flight at a time.
            Promise_ promise = _proxy.async_call(data.data(), Pksize(_payload), 5.0);
            const Error error = _proxy.Proxy_call::await_return(promise, answer.data(), &size, nullptr);
            if (error != QUOR_ERR_NONE_ || size != _payload)
                std::fprintf(stderr, "call: %s, %u bytes\n", get_err_str(error), unsigned(size));
            return error == QUOR_ERR_NONE_ && size == _payload;
        },
        &_s_->call);
    // Signals are timed at 64 B only; each is timed until signal returns 0, with no answer coming
    // back.
    if (_payload == 64)
        time_each(
            _warmup, _count, [&] { return _proxy.signal(data.data(), Pksize(_payload), 5.0, nullptr) == 0; },
            &_s_->signal);
    if (_zmq_port != 0) {
        const std::vector<double> zmq = quor_bench::zmq_round_trips(_zmq_port, _payload, _warmup, _count);
        // Empty means a ZeroMQ round trip failed, and its reason is already on standard error.
        if (zmq.empty()) std::exit(1);
        append(&_s_->zmq, zmq);
    }
}

void measure_round_trips(Bench_proxy& _proxy, uint16_t _raw_port, uint16_t _zmq_port, size_t _count,
                         size_t _rounds, FILE* _figures) {
    // Integer division: 20000 over 4 rounds gives 5000 per round. A remainder is dropped (20000
    // over 3 gives 6666 per round, 19998 in all). main keeps rounds <= count, so per_round is at
    // least 1.
    const size_t per_round = _count / _rounds;
    // A tenth of a round, but at least 50: 500 for a round of 5000.
    const size_t warmup = std::max<size_t>(per_round / 10, 50);
    std::printf(
        "two processes on loopback; %zu rounds of %zu round trips after %zu warm-up each, taking turns; "
        "times in microseconds\n",
        _rounds, per_round, warmup);
    if (!quor_bench::zmq_available())
        std::printf(
            "built without ZeroMQ (apt-get install libzmq3-dev, then configure again): no comparator\n");
    else if (_zmq_port == 0)
        std::printf("the ZeroMQ echo server did not start: no comparator\n");
    const size_t payloads[] = {64, 4096};
    Samples samples[2];
    // Rounds alternate the payloads 64, 4096, 64, 4096…, so a drift in the machine's load spreads
    // over both sizes and all exchanges.
    for (size_t round = 0; round < _rounds; ++round)
        for (size_t k = 0; k < 2; ++k)
            measure_round(_proxy, _raw_port, _zmq_port, payloads[k], warmup, per_round, &samples[k]);
    std::printf("%-28s %9s %9s %12s %12s\n", "exchange", "median", "p99", "x raw median", "x zmq median");
    for (size_t k = 0; k < 2; ++k) {
        // The raw and zmq medians are the denominators of the two ratio columns; zmq's median is 0
        // when nothing was measured, and that column then prints "-".
        const Stats raw = stats_of(samples[k].raw), zmq = stats_of(samples[k].zmq);
        const std::string size = std::to_string(payloads[k]);
        const std::pair<const char*, std::vector<double>*> rows[] = {{"raw ping-pong", &samples[k].raw},
                                                                     {"call", &samples[k].call},
                                                                     {"signal", &samples[k].signal},
                                                                     {"zmq req/rep", &samples[k].zmq}};
        // Rows with no samples (signal at 4096 B, zmq without its server) are neither printed nor
        // written to the figures file.
        for (const auto& [name, times] : rows) {
            if (times->empty()) continue;
            const Stats s = stats_of(*times);
            std::printf("%-28s %9.1f %9.1f %12.2f", (std::string(name) + " " + size + " B").c_str(),
                        s.median_us, s.p99_us, s.median_us / raw.median_us);
            if (zmq.median_us > 0)
                std::printf(" %12.2f\n", s.median_us / zmq.median_us);
            else
                std::printf(" %12s\n", "-");
            if (_figures != nullptr) {
                // The key is the row name up to its first space: "raw ping-pong" at 64 B becomes
                // raw-64, and "zmq req/rep" at 4096 B becomes zmq-4096.
                std::string key = name;
                key = key.substr(0, key.find(' '));
                std::fprintf(_figures, "%s-%s %.2f %.2f\n", key.c_str(), size.c_str(), s.median_us, s.p99_us);
            }
        }
    }
}

// Calls per second with several threads, each on a code of its own.
double call_throughput(Proxy& _proxy, size_t _per_thread) {
    // One Proxy_call per thread, on codes 10..17, all built on _proxy; each matches an Echo_call
    // that run_server registered.
    std::vector<std::unique_ptr<Proxy_call>> callers;
    for (int i = 0; i < parallel_threads; ++i)
        callers.push_back(std::make_unique<Proxy_call>(Msg_code(first_parallel_code + i), _proxy));
    // Set by any thread whose call fails; every thread checks it before its next call and stops
    // early.
    std::atomic<bool> failed{false};
    // The clock starts before the threads are created, so their start-up counts in the elapsed
    // time.
    const auto start = Steady::now();
    std::vector<std::thread> threads;
    for (auto& caller : callers)
        threads.emplace_back([&failed, &caller, _per_thread] {
            // Each call is awaited before the next, so each thread keeps one call in flight, with
            // 64 zero bytes each way.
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
    // Counts every planned call: 5000 per thread over eight threads is 40000 calls. This line is
    // reached only if no call failed.
    return double(_per_thread * parallel_threads) / seconds;
}

// Eight threads each run raw_round_trips of 64 B with no warm-up; only the elapsed time over all
// of them is used, and their own times are dropped.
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
    // Line-buffered, so each figure appears as soon as it is printed, even into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    quor_test::quiet_library_unless_asked();  // the library's lines would drown the figures
    size_t count = 20000, rounds = 4;
    const char* figures_path = nullptr;
    bool real_network = false;
    // Options not listed here are ignored. A value that does not parse becomes 0 and then fails
    // the check below.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--real-network") == 0) real_network = true;
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc)
            count = std::strtoul(argv[++i], nullptr, 10);
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::strtoul(argv[++i], nullptr, 10);
        if (std::strcmp(argv[i], "--figures") == 0 && i + 1 < argc) figures_path = argv[++i];
    }
    // Requiring rounds <= count keeps per_round at least 1.
    if (count == 0 || rounds == 0 || rounds > count) {
        std::fprintf(stderr, "usage: %s [--count N] [--rounds R (1..N)] [--figures FILE] [--real-network]\n",
                     argv[0]);
        return 2;
    }
    FILE* figures = nullptr;
    // Opened for appending before anything runs, so a bad path ends the run at once.
    if (figures_path != nullptr && (figures = std::fopen(figures_path, "a")) == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", figures_path);
        return 2;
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
    // The child reports its ports through this pipe. The parent closes the write end, so a child
    // that dies before writing leaves read at end-of-file.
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
    // One read of at most 63 bytes, which leaves line zero-terminated for sscanf.
    if (::read(pipe_fds[0], line, sizeof line - 1) <= 0) return 3;
    unsigned raw_port = 0, quor_port = 0, zmq_port = 0;
    if (std::sscanf(line, "%u %u %u", &raw_port, &quor_port, &zmq_port) != 3) return 3;

    // The measuring process initializes the library on its own side after the fork, as run_server
    // does in the child.
    initialize();
    int status = 0;
    {
        // This scope destroys proxy before finalize runs.
        Bench_proxy proxy;
        const std::string url = "127.0.0.1:" + std::to_string(quor_port);
        proxy.Proxy_call::start(url.c_str());
        // Polls every 10 ms, for up to 15 s, until the proxy connects.
        const auto deadline = Steady::now() + std::chrono::seconds(15);
        while (!proxy.Proxy_call::is_connected() && Steady::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!proxy.Proxy_call::is_connected()) {
            std::fprintf(stderr, "the proxy did not connect\n");
            status = 1;
        } else {
            measure_round_trips(proxy, uint16_t(raw_port), uint16_t(zmq_port), count, rounds, figures);
            // Last: the callers it builds on the proxy stop it when they are destroyed.
            const size_t per_thread = std::max<size_t>(count / 4, 100);
            // With the default count of 20000, each of the eight threads makes 5000 exchanges,
            // 40000 per side; the raw side is measured first.
            const double raw_rate = raw_throughput(uint16_t(raw_port), per_thread);
            const double call_rate = call_throughput(proxy, per_thread);
            std::printf("%d threads, 64 B: raw %.0f exchanges/s, calls %.0f/s, calls / raw %.2f\n",
                        parallel_threads, raw_rate, call_rate, call_rate / raw_rate);
            if (figures != nullptr)
                std::fprintf(figures, "raw-pairs-%d %.0f\ncalls-%d %.0f\n", parallel_threads, raw_rate,
                             parallel_threads, call_rate);
        }
        proxy.Proxy_call::stop();
    }
    finalize();
    if (figures != nullptr) std::fclose(figures);
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    return status;
}
