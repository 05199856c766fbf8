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
//                                    "ready <port>", and "sync <seq> <intact> <model>" for every
//                                    command (see command_payload)
//   link_host infostub <port>        a stub with an information of code 3; reports "ready <port>",
//                                    "link <port> <reliable>"; "post <n> <every>" posts n
//                                    informations, each with a running number first, of 16
//                                    bytes or, every <every>-th (0: none), of 60001 bytes (too
//                                    large for a datagram), then reports "posted <n>"
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

class Host_command_stub : public Stub_command {
public:
    explicit Host_command_stub(int _delay_ms) : Stub_command(2), delay_(_delay_ms) {}

private:
    void on_sync(Address, Sync_model _model, double, double, const void* _buffer_, Pksize _size) override {
        uint32_t seq = 0;
        const bool intact = command_payload_intact(_buffer_, _size, &seq);
        report("sync " + std::to_string(seq) + " " + (intact ? "1" : "0") + " " +
               std::to_string(int(_model)));
        std::this_thread::sleep_for(delay_);
    }
    std::chrono::milliseconds delay_;
};

int run_command_stub(Port _port, int _delay_ms) {
    Host_command_stub stub(_delay_ms);
    if (!start_reported(stub, _port)) return 1;
    std::string command;
    while (std::cin >> command) {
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
                     "infostub <port>, reports on descriptor 3\n",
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
    }
    finalize();
    return result;
}
