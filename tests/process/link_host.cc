// Event, command and information links in a process of their own, for tests about processes:
// started by a test (inside the test's network namespace, which it inherits), it reads commands
// on standard input and reports on descriptor 3, one line each, so that the library's own
// diagnostics on standard output never mix in. It runs until its input ends or it is killed.
//
//   link_host stub <port>            a stub with an event of code 1 on <port> (0: any free port);
//                                    reports "ready <port>", "link <port>", "unlink <port> <err>";
//                                    "notify <n> <size>" sends n notifications of <size> bytes
//                                    (at least 4: a running number first), then reports
//                                    "notified <n>"
//   link_host proxies <port> <count> <count> proxies, the i-th toward 127.0.0.<i+1>:<port>,
//                                    each linked to code 1; reports "linked <count>" once all
//                                    stand, and "unlink <i> <err>"; "report" reports
//                                    "got <i> <received> <in_order>" for each, then "end"
//   link_host cmdstub <port> <threads> <delay_ms>
//                                    a stub with a command of code 2 in a library of <threads>
//                                    listener threads, whose on_sync takes <delay_ms>; reports
//                                    "ready <port>", "link <port>", and "sync <seq> <intact>
//                                    <model>" for every command (see command_payload); it also
//                                    answers calls of code 3 with their bytes after the same
//                                    delay; "fast" drops the delay; "hold" makes every handler
//                                    wait before its work until "release" (reports "holding",
//                                    "released"); "report" reports the receive backlog of the
//                                    last linked proxy's connection (see report_backlog), then
//                                    "end"
//   link_host infostub <port>        a stub with an information of code 3; reports "ready <port>",
//                                    "link <port> <reliable>"; "post <n> <every>" posts n
//                                    informations, each with a running number first, of 16
//                                    bytes or, every <every>-th (0: none), of 60001 bytes (too
//                                    large for a datagram), then reports "posted <n>"
//   link_host subscribers <port_slow> <port_healthy> <delay_ms>
//                                    two proxies, toward 127.0.0.1:<port_slow> and
//                                    127.0.0.1:<port_healthy>, each linked to event code 1; the
//                                    first one's on_event takes <delay_ms>; reports "linked 2",
//                                    "unlink <i> <err>"; "fast" drops the delay; "stall <ms>"
//                                    makes the first one's next on_event take <ms> (reports
//                                    "stalling <ms>"); "hold" and "release" as for cmdstub, for
//                                    the first one; "report"
//                                    reports "got <i> <received> <in_order> <linked>" for each,
//                                    the first one's backlog (see report_backlog) and "memory
//                                    <peak resident KiB>", then "end"
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Quor/INet_Relay/inet_relay.hh>
#include <Quor/INet_Relay/relay_settings.hh>
#include <Quor36/quor.hh>

namespace {

using namespace Quor36;

std::mutex g_out_mutex;
FILE* g_out = nullptr;

void report(const std::string& _line) {
    std::lock_guard<std::mutex> lock(g_out_mutex);
    std::fprintf(g_out, "%s\n", _line.c_str());
    std::fflush(g_out);
}

// Starts _stub unnamed on _port (0: any free port) and reports "ready <port>", or "failed <error>".
bool start_reported(Stub& _stub, Port _port) {
    Port port = _port;
    const Error error = _stub.start("", &port);
    if (error != QUOR_ERR_NONE_) {
        report(std::string("failed ") + get_err_str(error));
        return false;
    }
    report("ready " + std::to_string(port));
    return true;
}

// "backlog <now> <peak> <paused> <limit>": what the connection to or from _peer read and handed
// up that this process has not handled yet, the most it ever held, whether its reading is
// paused, and the bound (bytes).
void report_backlog(Address _peer, bool _server_side) {
    const Queued_bytes q = get_queued_bytes(_peer, _server_side);
    report("backlog " + std::to_string(q.backlog) + " " + std::to_string(q.backlog_peak) + " " +
           (q.paused ? "1" : "0") + " " + std::to_string(g_relay_settings.recv_backlog_limit));
}

// "memory <KiB>": the most this process ever had resident.
void report_memory() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return report("memory " + std::to_string(std::atol(line.c_str() + 6)));
    report("memory 0");
}

class Host_stub : public Stub_event {
public:
    Host_stub() : Stub_event(1) {}

private:
    Error on_link(Address _proxy_addr, double, double) override {
        report("link " + std::to_string(_proxy_addr.port));
        return QUOR_ERR_NONE_;
    }
    void on_unlink(Address _proxy_addr, Error _err) override {
        report("unlink " + std::to_string(_proxy_addr.port) + " " + std::to_string(_err));
    }
};

int run_stub(Port _port) {
    Host_stub stub;
    if (!start_reported(stub, _port)) return 1;
    uint32_t next = 0;
    std::string command;
    while (std::cin >> command) {
        if (command != "notify") continue;
        size_t count = 0, size = 0;
        std::cin >> count >> size;
        std::vector<char> bytes(std::max<size_t>(size, 4), 'n');
        for (size_t i = 0; i < count; ++i, ++next) {
            std::memcpy(bytes.data(), &next, 4);
            stub.notify(bytes.data(), Pksize(bytes.size()));
        }
        report("notified " + std::to_string(count));
    }
    stub.stop();
    return 0;
}

// A numbered command: its running number, then bytes that follow from it, so that a command
// cut short or mixed with another one shows.
bool command_payload_intact(const void* _data, Pksize _size, uint32_t* _seq_) {
    if (_data == nullptr || _size < 4) return false;
    const auto* bytes = static_cast<const uint8_t*>(_data);
    std::memcpy(_seq_, bytes, 4);
    for (Pksize i = 4; i < _size; ++i)
        if (bytes[i] != uint8_t(*_seq_ * 31 + i)) return false;
    return true;
}

constexpr Pksize c_most_call_bytes = 64 * 1024;

class Host_command_stub : public Stub_command, public Stub_call {
public:
    explicit Host_command_stub(int _delay_ms)
        : Stub_command(2), Stub_call(3, c_most_call_bytes), delay_ms_(_delay_ms) {}

    void fast() { delay_ms_ = 0; }
    // While held, every handler waits (a minute at most) before it does its work.
    void hold(bool _held) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = _held;
        }
        released_.notify_all();
    }
    Address linked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return linked_;
    }

private:
    void wait_and_delay() {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            released_.wait_for(lock, std::chrono::minutes(1), [this] { return !held_; });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
    }
    void on_sync(Address, Sync_model _model, double, double, const void* _buffer_, Pksize _size) override {
        wait_and_delay();
        uint32_t seq = 0;
        const bool intact = command_payload_intact(_buffer_, _size, &seq);
        report("sync " + std::to_string(seq) + " " + (intact ? "1" : "0") + " " +
               std::to_string(int(_model)));
    }
    Error on_link(Address _proxy_addr, double, double) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            linked_ = Address(_proxy_addr.ip, _proxy_addr.port);
        }
        report("link " + std::to_string(_proxy_addr.port));
        return QUOR_ERR_NONE_;
    }
    Error on_call(Address, const void* _in_buf_, Pksize _in_buf_size, void* _out_buf_, Pksize* _out_buf_size_,
                  double, double) override {
        wait_and_delay();
        const Pksize size = std::min(_in_buf_size, *_out_buf_size_);
        if (size != 0) std::memcpy(_out_buf_, _in_buf_, size);
        *_out_buf_size_ = size;
        return QUOR_ERR_NONE_;
    }

    std::atomic<int> delay_ms_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    Address linked_;
};

int run_command_stub(Port _port, int _delay_ms) {
    Host_command_stub stub(_delay_ms);
    if (!start_reported(stub, _port)) return 1;
    std::string command;
    while (std::cin >> command) {
        if (command == "fast") stub.fast();
        if (command == "hold" || command == "release") {
            stub.hold(command == "hold");
            report(command == "hold" ? "holding" : "released");
        }
        if (command != "report") continue;
        report_backlog(stub.linked(), true);
        report("end");
    }
    stub.stop();
    return 0;
}

class Host_information_stub : public Stub_information {
public:
    Host_information_stub() : Stub_information(3) {}

private:
    Error on_link(Address _proxy_addr, bool _reliability, double, double) override {
        report("link " + std::to_string(_proxy_addr.port) + " " + (_reliability ? "1" : "0"));
        return QUOR_ERR_NONE_;
    }
};

int run_information_stub(Port _port) {
    Host_information_stub stub;
    if (!start_reported(stub, _port)) return 1;
    uint32_t next = 0;
    std::vector<char> bytes(60001, 'i');
    std::string command;
    while (std::cin >> command) {
        if (command != "post") continue;
        size_t count = 0, every = 0;
        std::cin >> count >> every;
        for (size_t i = 1; i <= count; ++i, ++next) {
            std::memcpy(bytes.data(), &next, 4);
            stub.write(bytes.data(), every != 0 && i % every == 0 ? Pksize(bytes.size()) : 16);
        }
        report("posted " + std::to_string(count));
    }
    stub.stop();
    return 0;
}

class Host_proxy : public Proxy_event {
public:
    explicit Host_proxy(int _index) : Proxy_event(1), index_(_index) {}
    ~Host_proxy() override { stop(); }

    std::atomic<size_t> received{0};
    std::atomic<bool> in_order{true};

private:
    void on_event(const void* _data, Pksize _size, double) override {
        uint32_t number = 0;
        if (_size >= 4) std::memcpy(&number, _data, 4);
        if (_size < 4 || (received > 0 && number != last_ + 1)) in_order = false;
        last_ = number;
        ++received;
    }
    void on_unlink(Error _err) override {
        report("unlink " + std::to_string(index_) + " " + std::to_string(_err));
    }
    int index_;
    uint32_t last_ = 0;  // notifications of one code arrive one at a time
};

// An event proxy that checks the order of what it gets and can be made slow.
class Subscriber : public Proxy_event {
public:
    Subscriber(int _index, int _delay_ms) : Proxy_event(1), index_(_index), delay_ms_(_delay_ms) {}
    ~Subscriber() override { stop(); }

    void fast() { delay_ms_ = 0; }
    void stall(int _ms) { stall_ms_ = _ms; }
    // While held, the handler waits (a minute at most) before it takes the event.
    void hold(bool _held) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = _held;
        }
        released_.notify_all();
    }
    std::string counts() {
        return "got " + std::to_string(index_) + " " + std::to_string(received_.load()) + " " +
               (in_order_ ? "1" : "0") + " " + (is_linked() ? "1" : "0");
    }

private:
    void on_event(const void* _data, Pksize _size, double) override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            released_.wait_for(lock, std::chrono::minutes(1), [this] { return !held_; });
        }
        uint32_t number = 0;
        if (_size >= 4) std::memcpy(&number, _data, 4);
        // Strictly increasing: nothing twice, nothing out of order (refused notifies leave gaps).
        if (_size < 4 || (received_ > 0 && number <= last_)) in_order_ = false;
        last_ = number;
        ++received_;
        const int stall = stall_ms_.exchange(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(stall != 0 ? stall : delay_ms_.load()));
    }
    void on_unlink(Error _err) override {
        report("unlink " + std::to_string(index_) + " " + std::to_string(_err));
    }

    int index_;
    std::atomic<int> delay_ms_;
    std::atomic<int> stall_ms_{0};
    std::atomic<size_t> received_{0};
    std::atomic<bool> in_order_{true};
    uint32_t last_ = 0;  // events of one code arrive one at a time
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

int run_subscribers(Port _slow_port, Port _healthy_port, int _delay_ms) {
    Subscriber slow(0, _delay_ms);
    Subscriber healthy(1, 0);
    const Address slow_stub(Quor36::inet_addr("127.0.0.1"), _slow_port);
    slow.start(("127.0.0.1:" + std::to_string(_slow_port)).c_str());
    healthy.start(("127.0.0.1:" + std::to_string(_healthy_port)).c_str());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (Subscriber* s : {&slow, &healthy}) {
        while (s->await_link_return(s->async_link(2.0), nullptr) != QUOR_ERR_NONE_) {
            if (std::chrono::steady_clock::now() > deadline) {
                report("failed to link");
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    report("linked 2");
    std::string command;
    while (std::cin >> command) {
        if (command == "fast") slow.fast();
        if (command == "hold" || command == "release") {
            slow.hold(command == "hold");
            report(command == "hold" ? "holding" : "released");
        }
        if (command == "stall") {
            int ms = 0;
            std::cin >> ms;
            slow.stall(ms);
            report("stalling " + std::to_string(ms));
        }
        if (command != "report") continue;
        report(slow.counts());
        report(healthy.counts());
        report_backlog(slow_stub, false);
        report_memory();
        report("end");
    }
    return 0;
}

int run_proxies(Port _port, int _count) {
    std::vector<std::unique_ptr<Host_proxy>> proxies;
    for (int i = 0; i < _count; ++i) {
        proxies.push_back(std::make_unique<Host_proxy>(i));
        const std::string url = "127.0.0." + std::to_string(i + 1) + ":" + std::to_string(_port);
        proxies.back()->start(url.c_str());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (auto& p : proxies) {
        while (p->await_link_return(p->async_link(2.0), nullptr) != QUOR_ERR_NONE_) {
            if (std::chrono::steady_clock::now() > deadline) {
                report("failed to link");
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    report("linked " + std::to_string(_count));
    std::string command;
    while (std::cin >> command) {
        if (command != "report") continue;
        for (int i = 0; i < _count; ++i)
            report("got " + std::to_string(i) + " " + std::to_string(proxies[i]->received.load()) + " " +
                   (proxies[i]->in_order ? "1" : "0"));
        report("end");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_out = ::fdopen(3, "w");
    if (g_out == nullptr || argc < 3) {
        std::fprintf(stderr,
                     "usage: %s stub <port> | proxies <port> <count> | cmdstub <port> <threads> <delay_ms> | "
                     "infostub <port> | "
                     "subscribers <port_slow> <port_healthy> <delay_ms>, reports on descriptor 3\n",
                     argv[0]);
        return 2;
    }
    const std::string role = argv[1];
    const Port port = static_cast<Port>(std::atoi(argv[2]));
    const bool command_stub = role == "cmdstub" && argc >= 5;
    initialize(command_stub ? size_t(std::atoi(argv[3])) : 4, 16, 1, 19850);
    int result = 2;
    if (role == "stub") {
        result = run_stub(port);
    } else if (role == "proxies" && argc >= 4) {
        result = run_proxies(port, std::atoi(argv[3]));
    } else if (command_stub) {
        result = run_command_stub(port, std::atoi(argv[4]));
    } else if (role == "infostub") {
        result = run_information_stub(port);
    } else if (role == "subscribers" && argc >= 5) {
        result = run_subscribers(port, static_cast<Port>(std::atoi(argv[3])), std::atoi(argv[4]));
    }
    finalize();
    return result;
}
