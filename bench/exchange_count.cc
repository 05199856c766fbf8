// A fixed number of exchanges of one pattern between two processes, with nothing else in either
// process, so that an instruction counter (callgrind) run on it at two counts gives the cost of
// one exchange on each side by difference, free of the setup and teardown:
//
//   quor_exchange_count call|event COUNT
//
//   call   the measuring process (proxy) makes COUNT calls of 64 bytes, one at a time, to an echo
//          handler in the stub process.
//   event  the stub process notifies COUNT events of 64 bytes to the linked proxy of the measuring
//          process, never more than c_window ahead of what the proxy has received (the proxy
//          reports every c_ack_every events through a pipe), so the figure is the steady flow,
//          not the filling of queues; the proxy checks their order.
//
// The stub process is this program again (started with --stub, by the path it was started by),
// so that a tracer following
// children tells the two sides apart by their command lines. Both processes end by finalize, not
// by a signal, so a tracer writes its figures. The program isolates itself in a private network
// namespace with only loopback first; the stub process inherits it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <Quor36/quor.hh>

#include "support/log_level.hh"
#include "support/private_network.hh"

namespace {

using namespace Quor36;
using Steady = std::chrono::steady_clock;

constexpr Msg_code c_code = 1;
constexpr Pksize c_payload = 64;
constexpr size_t c_max_events = 1000000;
constexpr size_t c_ack_every = 64;
constexpr size_t c_window = 16 * c_ack_every;
// Under an instruction counter everything runs fifty times slower: generous bounds.
constexpr auto c_patience = std::chrono::seconds(600);

class Echo_call : public Stub_call {
public:
    explicit Echo_call(const Stub& _stub) : Stub(_stub), Stub_call(c_code, c_payload, _stub) {}

private:
    Error on_call(Address, const void* _in, Pksize _in_size, void* _out, Pksize* _out_size_, double,
                  double) override {
        std::memcpy(_out, _in, _in_size);
        *_out_size_ = _in_size;
        return QUOR_ERR_NONE_;
    }
};

// Counts events that arrive in order: each payload starts with its sequence number.
class Counting_proxy : public Proxy_event {
public:
    explicit Counting_proxy(int _ack_fd) : Proxy_event(c_code), ack_fd_(_ack_fd) {}
    ~Counting_proxy() override { stop(); }
    std::atomic<size_t> received{0};
    std::atomic<bool> out_of_order{false};

private:
    void on_event(const void* _data, Pksize _size, double) override {
        size_t seq = 0;
        if (_size >= sizeof seq) std::memcpy(&seq, _data, sizeof seq);
        if (_size != c_payload || seq != received.load()) out_of_order = true;
        if ((received.fetch_add(1) + 1) % c_ack_every == 0 && ::write(ack_fd_, "a", 1) != 1)
            out_of_order = true;
    }

    int ack_fd_;
};

bool read_byte(int _fd) {
    char c;
    return ::read(_fd, &c, 1) == 1;
}

void wait_for_eof(int _fd) {
    char c;
    while (::read(_fd, &c, 1) > 0) {
    }
}

bool notify_all(Stub_event& _event, size_t _count, int _ack_fd) {
    char data[c_payload] = {};
    const auto deadline = Steady::now() + c_patience;
    size_t acked = 0;
    for (size_t seq = 0; seq < _count; ++seq) {
        for (; seq >= acked + c_window; acked += c_ack_every)
            if (!read_byte(_ack_fd)) return false;
        std::memcpy(data, &seq, sizeof seq);
        while (_event.notify(data, c_payload) != QUOR_ERR_NONE_) {
            if (Steady::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

// The stub process: reports its port, serves until the measuring process closes _in_fd (for
// events: sends the stream once it reads the go byte; the acknowledgements follow on _in_fd).
int stub_main(bool _event, size_t _count, int _out_fd, int _in_fd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the measuring process
    initialize();
    int status = 0;
    {
        Stub stub;
        Echo_call call(stub);
        Stub_event event(c_code, stub);
        Port port = 0;
        if (stub.start("exchange_count", &port) != QUOR_ERR_NONE_) std::_Exit(3);
        const std::string line = std::to_string(port) + "\n";
        if (::write(_out_fd, line.data(), line.size()) < 0) std::_Exit(4);
        if (_event && read_byte(_in_fd) && !notify_all(event, _count, _in_fd)) status = 1;
        wait_for_eof(_in_fd);
        stub.stop();
    }
    finalize();
    return status;
}

bool wait_until(const std::function<bool()>& _done) {
    const auto deadline = Steady::now() + c_patience;
    while (!_done()) {
        if (Steady::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool run_calls(const std::string& _url, size_t _count) {
    Proxy_call proxy(c_code);
    proxy.start(_url.c_str());
    if (!wait_until([&] { return proxy.is_connected(); })) return false;
    char data[c_payload] = {}, answer[c_payload];
    for (size_t n = 0; n < _count; ++n) {
        std::memcpy(data, &n, sizeof n);
        Pksize size = sizeof answer;
        if (proxy.await_return(proxy.async_call(data, c_payload, 60.0), answer, &size, nullptr) !=
                QUOR_ERR_NONE_ ||
            size != c_payload || std::memcmp(answer, data, c_payload) != 0)
            return false;
    }
    proxy.stop();
    return true;
}

bool run_events(const std::string& _url, size_t _count, int _go_fd) {
    Counting_proxy proxy(_go_fd);
    proxy.start(_url.c_str());
    const bool linked =
        wait_until([&] { return proxy.await_link_return(proxy.async_link(5.0), nullptr) == QUOR_ERR_NONE_; });
    if (!linked || ::write(_go_fd, "g", 1) != 1) return false;
    return wait_until([&] { return proxy.received.load() >= _count; }) && !proxy.out_of_order &&
           proxy.received.load() == _count;
}

int measure_main(const char* _self, bool _event, size_t _count) {
    std::string why;
    if (!quor_test::enter_private_network(&why)) {
        std::fprintf(stderr, "cannot isolate the program (%s)\n", why.c_str());
        return 2;
    }
    int to_stub[2], from_stub[2];
    if (::pipe(to_stub) != 0 || ::pipe(from_stub) != 0) return 2;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(to_stub[1]);
        ::close(from_stub[0]);
        const std::string count = std::to_string(_count), out = std::to_string(from_stub[1]),
                          in = std::to_string(to_stub[0]);
        ::execl(_self, _self, "--stub", _event ? "event" : "call", count.c_str(), out.c_str(), in.c_str(),
                static_cast<char*>(nullptr));
        std::_Exit(5);
    }
    ::close(to_stub[0]);
    ::close(from_stub[1]);
    char line[32] = {};
    if (::read(from_stub[0], line, sizeof line - 1) <= 0) return 3;
    const std::string url = "127.0.0.1:" + std::to_string(std::atoi(line));

    initialize();
    const bool ok = _event ? run_events(url, _count, to_stub[1]) : run_calls(url, _count);
    finalize();
    ::close(to_stub[1]);  // the stub process ends
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!ok) std::fprintf(stderr, "the exchanges did not all complete\n");
    const bool stub_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!stub_ok) std::fprintf(stderr, "the stub process failed\n");
    return ok && stub_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    quor_test::quiet_library_unless_asked();
    if (argc == 6 && std::strcmp(argv[1], "--stub") == 0)
        return stub_main(std::strcmp(argv[2], "event") == 0, std::strtoul(argv[3], nullptr, 10),
                         std::atoi(argv[4]), std::atoi(argv[5]));
    const bool known = argc == 3 && (std::strcmp(argv[1], "call") == 0 || std::strcmp(argv[1], "event") == 0);
    const size_t count = known ? std::strtoul(argv[2], nullptr, 10) : 0;
    if (!known || count == 0 || (std::strcmp(argv[1], "event") == 0 && count > c_max_events)) {
        std::fprintf(stderr, "usage: %s call|event COUNT (events at most %zu)\n", argv[0], c_max_events);
        return 2;
    }
    return measure_main(argv[0], std::strcmp(argv[1], "event") == 0, count);
}
