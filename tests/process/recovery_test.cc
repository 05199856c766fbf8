// A proxy survives the death of its stub's process and reconnects when it comes back.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <Quor/Memory/quor_memory.hh>
#include <Quor36/quor.hh>

#ifndef QUOR_STUB_HOST
#error "QUOR_STUB_HOST must name the stub host program"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point _t) {
    return std::chrono::duration<double>(Clock::now() - _t).count();
}

bool eventually(const std::function<bool()>& _pred, double _seconds = 15.0) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(_seconds);
    while (!_pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The stub host as a child process; killed with SIGKILL by the test or when this ends. Its
// standard output stays open to the test, which reads the lines it announces its steps with.
class Stub_process {
public:
    bool start(const char* _name, Quor36::Port _port) {
        int out[2];
        if (::pipe(out) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            const std::string port = std::to_string(_port);
            ::execl(QUOR_STUB_HOST, QUOR_STUB_HOST, _name, port.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        from_child_ = out[0];
        std::string line;
        if (!next_line_starting("ready ", 15.0, &line)) return false;
        port_ = static_cast<Quor36::Port>(std::atoi(line.c_str() + 6));
        return true;
    }
    // Waits (at most _seconds) for the next line of the child that starts with _prefix; the
    // lines before it are passed over.
    bool next_line_starting(const std::string& _prefix, double _seconds, std::string* _line_ = nullptr) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(_seconds);
        for (;;) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                const std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (line.compare(0, _prefix.size(), _prefix) != 0) continue;
                if (_line_ != nullptr) *_line_ = line;
                return true;
            }
            const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
            pollfd p{from_child_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) return false;
            char buffer[256];
            const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
            if (n <= 0) return false;
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }
    void kill_hard() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    ~Stub_process() {
        kill_hard();
        if (from_child_ >= 0) ::close(from_child_);
    }
    Quor36::Port port() const { return port_; }

private:
    pid_t pid_ = -1;
    int from_child_ = -1;
    std::string pending_;
    Quor36::Port port_ = 0;
};

class Watching_proxy : public Quor36::Proxy_call {
public:
    Watching_proxy() : Proxy_call(1) {}
    std::atomic<int> connects{0}, disconnects{0};

protected:
    void on_connect() override { ++connects; }
    void on_disconnect() override { ++disconnects; }
};

TEST(Recovery, KilledStubEndsTheBlockedCallAndTheProxyReconnects) {
    Quor36::initialize(4, 16, 1, 19848);
    {
        Stub_process stub;
        ASSERT_TRUE(stub.start("recovery", 0));
        const Quor36::Port port = stub.port();
        Watching_proxy proxy;
        ASSERT_EQ(proxy.start(("127.0.0.1:" + std::to_string(port)).c_str()), Quor36::QUOR_ERR_NONE_);
        ASSERT_TRUE(eventually([&] { return proxy.is_connected(); }));
        ASSERT_EQ(proxy.connects.load(), 1);

        // A call the stub takes 20 s to answer, with a 30 s limit: only the loss can end it early.
        std::atomic<Quor36::Error> result{1};
        std::atomic<double> took{-1};
        std::thread caller([&] {
            const uint32_t delay_ms = 20000;
            char answer[16];
            Quor36::Pksize size = sizeof answer;
            Quor36::Promise_ promise = proxy.async_call(&delay_ms, sizeof delay_ms, 30.0);
            const auto start = Clock::now();
            result = proxy.await_return(promise, answer, &size, nullptr);
            took = since(start);
        });
        // Not an ASSERT: the caller thread must be joined whatever happens.
        EXPECT_TRUE(stub.next_line_starting("call 20000", 15.0)) << "the call never reached the stub";
        stub.kill_hard();
        caller.join();
        EXPECT_EQ(result.load(), Quor36::QUOR_ERR_DISCONNECTED_TCP_);
        EXPECT_LT(took.load(), 5.0);
        ASSERT_TRUE(eventually([&] { return proxy.disconnects == 1; }));
        EXPECT_FALSE(proxy.is_connected());

        // The stub's process comes back on the same port; the proxy finds it by itself.
        Stub_process again;
        ASSERT_TRUE(again.start("recovery", port));
        const auto back = Clock::now();
        ASSERT_TRUE(eventually([&] { return proxy.is_connected() && proxy.connects == 2; }));
        EXPECT_LT(since(back), 3.0 + 1.0);  // within about three seconds (plus slack for a loaded machine)
        EXPECT_EQ(proxy.disconnects.load(), 1);

        uint32_t quick = 0;
        char answer[16] = {};
        Quor36::Pksize size = sizeof answer;
        EXPECT_EQ(proxy.await_return(proxy.async_call(&quick, sizeof quick, 5.0), answer, &size, nullptr),
                  Quor36::QUOR_ERR_NONE_);
        EXPECT_EQ(std::string(answer, size), "done");
        proxy.stop();
    }
    Quor36::finalize();
    EXPECT_EQ(Quor36::get_blocks_left_at_finalize(), 0u);
}

}  // namespace
