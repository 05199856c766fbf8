// The crash of a proxy while its stub runs callbacks toward it, between two hosts of
// scripts/netns-harness.sh. Roles:
//
//   stub PORT --pidfile FILE --done FILE
//       A stub with a callback of code 3. Once a proxy is connected and its pid is in FILE, 8
//       threads send it callbacks without pause; after 2 s the proxy is killed. Checks that
//       every callback got its own answer or an error within its limit and a margin, that the
//       lost connection was reported once, that the stub's message blocks come back to their
//       count before the proxy came (nothing held for the dead peer), and that the proxy started
//       again by the harness step is served again. Prints one summary line, writes the done FILE.
//   proxy URL --pidfile FILE --done FILE
//       A proxy that answers callbacks of code 3 with the request's bytes. Writes its pid and
//       runs until the done FILE exists (at most 120 s).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <Quor/Memory/quor_memory.hh>
#include <Quor36/quor.hh>

#include "links/host_tools.hh"

using namespace Quor36;
using namespace host_tools;

namespace {

constexpr Msg_code c_code = 3;
constexpr double c_limit = 3.0, c_wait_margin = 5.0;

class Calling_stub : public Stub_callback {
public:
    Calling_stub() : Stub_callback(c_code) {}
    std::atomic<int> connects{0}, disconnects{0};

    bool peer(Address* _address_) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connected_) return false;
        *_address_ = peer_;
        return true;
    }

private:
    void on_connect(Address _proxy) override {
        std::lock_guard<std::mutex> lock(mutex_);
        peer_ = _proxy;
        connected_ = true;
        ++connects;
    }
    void on_disconnect(Address) override {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = false;
        ++disconnects;
    }
    std::mutex mutex_;
    Address peer_{};
    bool connected_ = false;
};

int run_stub(std::vector<std::string> _args) {
    const std::string pidfile = option(&_args, "--pidfile"), done = option(&_args, "--done");
    if (_args.size() != 1 || pidfile.empty() || done.empty()) return 64;
    Calling_stub stub;
    Port port = static_cast<Port>(std::stoi(_args[0]));
    if (stub.start("", &port) != QUOR_ERR_NONE_) return 1;
    const size_t idle_blocks = get_live_block_count();
    int failures = 0;
    auto fail = [&](const char* _what) {
        std::printf("FAIL: proxy_killed: %s\n", _what);
        ++failures;
    };
    Address address{};
    if (!within(30, [&] { return stub.peer(&address) && exists(pidfile); })) {
        fail("no proxy came");
        touch(done);
        return 1;
    }
    std::atomic<bool> calling{true};
    std::atomic<long> answered{0}, wrong{0}, overdue{0}, after_recovery{0};
    std::mutex errors_mutex;
    std::map<Error, long> errors;  // by code
    std::atomic<int> recovered_connects{0};
    std::vector<std::thread> callers;
    for (uint64_t t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            for (uint64_t n = 0; calling; ++n) {
                Address to{};
                if (!stub.peer(&to)) {
                    pause(0.02);
                    continue;
                }
                const int epoch = stub.connects;
                const uint64_t request[2] = {t, n};
                uint64_t answer[2] = {0, 0};
                Pksize size = sizeof answer;
                const auto start = std::chrono::steady_clock::now();
                const Error e = stub.await_return(stub.async_callback(to, request, sizeof request, c_limit),
                                                  answer, &size, nullptr);
                const double waited =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (waited > c_limit + c_wait_margin) ++overdue;
                if (e != QUOR_ERR_NONE_) {
                    {
                        std::lock_guard<std::mutex> lock(errors_mutex);
                        ++errors[e];
                    }
                    pause(0.02);
                } else if (size != sizeof answer || std::memcmp(answer, request, size) != 0) {
                    ++wrong;
                } else {
                    ++answered;
                    if (epoch > 1) ++after_recovery;
                }
                recovered_connects = epoch;
            }
        });
    }
    pause(2);
    pid_t pid = 0;
    std::ifstream(pidfile) >> pid;
    std::remove(pidfile.c_str());
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0) fail("the proxy could not be killed");
    const auto killed = std::chrono::steady_clock::now();
    if (!within(20, [&] { return stub.disconnects == 1; })) fail("the lost proxy was not reported");
    // Nothing is called while no proxy is there: what is alive now is held for the dead peer.
    const bool released =
        within(15, [&] { return stub.connects > 1 || get_live_block_count() <= idle_blocks; });
    const size_t held = get_live_block_count();
    if (!released) fail("message blocks stay held for the killed proxy");
    if (!within(40, [&] { return after_recovery > 0; })) fail("the proxy started again was not served");
    const double recovery = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    calling = false;
    for (std::thread& t : callers)
        t.join();
    touch(done);
    if (!within(20, [&] { return stub.disconnects == 2; })) fail("the second proxy's end was not reported");
    if (stub.connects != 2 || stub.disconnects != 2) fail("connections up and down do not pair");
    if (wrong != 0) fail("a callback returned another callback's answer");
    if (overdue != 0) fail("a callback waited past its limit");
    std::string seen;
    for (const auto& [e, count] : errors)
        seen += std::string(" ") + get_err_str(e) + "=" + std::to_string(count);
    std::printf(
        "FAULT proxy_killed | saw: %ld callbacks answered,%s; 1 loss report | lost: %ld wrong answers, "
        "blocks "
        "after the loss %zu (idle %zu) | first answer from the proxy started again %.1f s after the kill\n",
        long(answered), seen.empty() ? " no errors" : seen.c_str(), long(wrong), held, idle_blocks, recovery);
    stub.stop();
    return failures == 0 ? 0 : 1;
}

class Answering_proxy : public Proxy_callback {
public:
    Answering_proxy() : Proxy_callback(c_code, 16) {}

private:
    Error on_callback(const void* _in, Pksize _in_size, void* _out, Pksize* _out_size_, double,
                      double) override {
        const Pksize size = _in_size < 16 ? _in_size : 16;
        std::memcpy(_out, _in, size);
        *_out_size_ = size;
        return QUOR_ERR_NONE_;
    }
};

int run_proxy(std::vector<std::string> _args) {
    const std::string pidfile = option(&_args, "--pidfile"), done = option(&_args, "--done");
    if (_args.size() != 1 || pidfile.empty() || done.empty()) return 64;
    Answering_proxy proxy;
    if (proxy.start(_args[0].c_str()) != QUOR_ERR_NONE_ || !within(30, [&] { return proxy.is_connected(); }))
        return 1;
    std::ofstream(pidfile + ".tmp") << ::getpid() << "\n";
    std::rename((pidfile + ".tmp").c_str(), pidfile.c_str());
    const bool ended = within(120, [&] { return exists(done); });
    proxy.stop();
    return ended ? 0 : 1;
}

}  // namespace

int main(int _argc, char** _argv) {
    return run_roles(_argc, _argv, 12, 1, {{"stub", run_stub}, {"proxy", run_proxy}});
}
